#pragma once

#include <string>

#include "api/user_id.h"
#include "core/own_copy.h"
#include "core/sigchain_server_error.h"

namespace jexobase {

// The key server knows no signature chain for the user (API code 35, worth
// retrying). Code 2, extended code 19, exception type 10.
class UserHasNoSigchain : public WithOwnCopy<UserHasNoSigchain, SigchainServerError> {
 public:
  explicit UserHasNoSigchain(UserID const& uid);
  explicit UserHasNoSigchain(const std::string& email);
  ~UserHasNoSigchain() override;

  // The same error as another library instance reported it, its message
  // already complete.
  static UserHasNoSigchain WithMessage(const std::string& message);

 private:
  struct CompleteMessage {};
  UserHasNoSigchain(const std::string& message, CompleteMessage);
};

}  // namespace jexobase
