#pragma once

#include <memory>
#include <string>

#include "core/exception_info.h"
#include "core/internal_error.h"
#include "core/own_copy.h"
#include "core/raradiver_error_code.h"

namespace jexobase {

// The key server answered with an error. Exception type 1, extended code 33;
// the info keeps the HTTP status, the server's API code and the body.
class HTTPResponseException : public WithOwnCopy<HTTPResponseException, InternalError> {
 public:
  // Code 5001; the message is "http bad response code: " + status + " | " +
  // body.
  HTTPResponseException(int http_status, RaradiverErrorCode api_code, const std::string& body);
  // The given code; the body is the message.
  HTTPResponseException(int error_code, int http_status, RaradiverErrorCode api_code,
                        const std::string& body);
  ~HTTPResponseException() override;

  int get_http_status() const { return http_info_->get_http_status(); }
  RaradiverErrorCode get_api_code() const { return http_info_->get_api_code(); }
  const std::string& get_body() const { return http_info_->get_body(); }

 private:
  HTTPResponseException(int error_code, std::string error_msg,
                        std::shared_ptr<HTTPResponseExceptionInfo> info);

  // The same object as the base's info, kept with its full type.
  std::shared_ptr<HTTPResponseExceptionInfo> http_info_;
};

}  // namespace jexobase
