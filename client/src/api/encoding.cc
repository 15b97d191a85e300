#include "api/encoding.h"

// PLACEHOLDER: encodings owner fills this file in.

namespace jexobase {

std::string EncodeToHex(const std::string&) { return {}; }
ErrorOrResult<std::string, ErrorDesc> DecodeFromHex(const std::string&) { return std::string(); }
std::string EncodeToBase64URL(const std::string&) { return {}; }
ErrorOrResult<std::string, ErrorDesc> DecodeFromBase64URL(const std::string&) {
  return std::string();
}

}  // namespace jexobase
