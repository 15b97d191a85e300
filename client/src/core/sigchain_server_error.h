#pragma once

#include <memory>
#include <string>

#include "core/exception_info.h"
#include "core/exception_type.h"
#include "core/internal_error.h"
#include "core/own_copy.h"
#include "core/raradiver_error_code.h"

namespace jexobase {

// The key server rejected a signature-chain request. Code 2 for the API codes
// worth retrying (27 and 35), else 1; extended code 19; the info keeps the
// server's API code.
class SigchainServerError : public WithOwnCopy<SigchainServerError, InternalError> {
 public:
  // Exception type 8.
  SigchainServerError(RaradiverErrorCode api_code, const std::string& msg);
  SigchainServerError(RaradiverErrorCode api_code, const std::string& msg,
                      ExceptionType const& exception_type);
  ~SigchainServerError() override;

  RaradiverErrorCode get_api_code() const { return sigchain_info_->get_api_code(); }
  bool IsRetryable() const { return get_error_code() == 2; }

 private:
  SigchainServerError(RaradiverErrorCode api_code, const std::string& msg,
                      std::shared_ptr<SigchainServerErrorInfo> info);

  // The same object as the base's info, kept with its full type.
  std::shared_ptr<SigchainServerErrorInfo> sigchain_info_;
};

}  // namespace jexobase
