// PLACEHOLDER: replaced by the verification helper; never lands.
#include <stdexcept>

#include "identity/idp_manager.h"

namespace jexobase {

InternalVerifiedIdentityAttestationData IdpManager::VerifyIAT(const std::shared_ptr<Context>&,
                                                              const UserForIdpVerification&) {
  throw std::logic_error("VerifyIAT: not built yet");
}

}  // namespace jexobase
