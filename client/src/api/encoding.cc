#include "api/encoding.h"

#include <exception>
#include <functional>

#include "core/exception_to_error_desc.h"
#include "util/base64.h"
#include "util/hex.h"

namespace jexobase {

namespace {

// The host gets every decoding failure as a value, named after the call it
// made.
ErrorOrResult<std::string, ErrorDesc> decodeOrError(const std::string& operation,
                                                    const std::function<std::string()>& decode) {
  try {
    return decode();
  } catch (...) {
    return ExceptionToErrorDesc(operation, std::current_exception());
  }
}

}  // namespace

std::string EncodeToHex(const std::string& bytes) { return hexEncodeUnchecked(bytes); }

ErrorOrResult<std::string, ErrorDesc> DecodeFromHex(const std::string& text) {
  return decodeOrError("DecodeFromHex", [&] { return hexDecodeToString(text); });
}

std::string EncodeToBase64URL(const std::string& bytes) { return base64::encode_url(bytes); }

ErrorOrResult<std::string, ErrorDesc> DecodeFromBase64URL(const std::string& text) {
  return decodeOrError("DecodeFromBase64URL", [&] { return base64::decode_url(text); });
}

}  // namespace jexobase
