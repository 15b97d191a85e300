#include "core/http_response_exception.h"

#include <utility>

namespace jexobase {

HTTPResponseException::HTTPResponseException(int http_status, RaradiverErrorCode api_code,
                                             const std::string& body)
    : HTTPResponseException(
          5001, "http bad response code: " + std::to_string(http_status) + " | " + body,
          std::make_shared<HTTPResponseExceptionInfo>(http_status, api_code, body)) {}

HTTPResponseException::HTTPResponseException(int error_code, int http_status,
                                             RaradiverErrorCode api_code, const std::string& body)
    : HTTPResponseException(
          error_code, body,
          std::make_shared<HTTPResponseExceptionInfo>(http_status, api_code, body)) {}

HTTPResponseException::HTTPResponseException(int error_code, std::string error_msg,
                                             std::shared_ptr<HTTPResponseExceptionInfo> info)
    : WithOwnCopy(error_code, std::move(error_msg), info), http_info_(std::move(info)) {}

HTTPResponseException::~HTTPResponseException() = default;

}  // namespace jexobase
