#include "api/encoding.h"

#include "core/base64.h"
#include "core/hex.h"
#include "core/run_with_catch.h"

namespace jexobase {

std::string EncodeToHex(const std::string& bytes) { return hexEncodeUnchecked(bytes); }

ErrorOrResult<std::string, ErrorDesc> DecodeFromHex(const std::string& text) {
  // Every decoding failure reaches the host as a value named after its call.
  return runWithCatch<std::string>("DecodeFromHex", [&] { return hexDecodeToString(text); });
}

std::string EncodeToBase64URL(const std::string& bytes) { return base64::encode_url(bytes); }

ErrorOrResult<std::string, ErrorDesc> DecodeFromBase64URL(const std::string& text) {
  return runWithCatch<std::string>("DecodeFromBase64URL", [&] { return base64::decode_url(text); });
}

}  // namespace jexobase
