#include "core/base64_decode_exception.h"

namespace jexobase {

Base64DecodeException::Base64DecodeException(const std::string& detail)
    : WithOwnCopy(1, "base 64 decode error: " + detail, EXT_CODE_BASE64_DECODE) {}

Base64DecodeException::~Base64DecodeException() = default;

}  // namespace jexobase
