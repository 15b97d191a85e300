#include "transport/curl_error.h"

namespace jexobase {

CurlError::CurlError(std::string const& host_error)
    : WithOwnCopy(5001, "curl error: " + host_error, EXT_CODE_NONE) {}

CurlError::~CurlError() = default;

}  // namespace jexobase
