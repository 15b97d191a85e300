#include "util/user_has_no_sigchain.h"

namespace jexobase {

UserHasNoSigchain::UserHasNoSigchain(const std::string& message, CompleteMessage)
    : WithOwnCopy(RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN, message,
                  EXCEPTION_TYPE_USER_HAS_NO_SIGCHAIN) {}

UserHasNoSigchain::UserHasNoSigchain(UserID const& uid)
    : UserHasNoSigchain("user has no sigchain, uid: " + static_cast<const std::string&>(uid),
                        CompleteMessage{}) {}

UserHasNoSigchain::UserHasNoSigchain(const std::string& email)
    : UserHasNoSigchain("user has no sigchain, email address: " + email, CompleteMessage{}) {}

UserHasNoSigchain UserHasNoSigchain::WithMessage(const std::string& message) {
  return UserHasNoSigchain(message, CompleteMessage{});
}

UserHasNoSigchain::~UserHasNoSigchain() = default;

}  // namespace jexobase
