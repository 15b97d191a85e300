#include "phone/call_keys.h"

#include <stdexcept>

namespace jexobase::phone {

// PLACEHOLDER: implemented by the call's task.
std::string deriveKey(const jexobox::encryption::symmetric::SecretKey&, const UserID&,
                      const std::string&, const std::string&) {
  throw std::logic_error("PLACEHOLDER");
}

std::string callerSecurityCode(const jexobox::encryption::asymmetric::PublicKey&,
                               const jexobox::encryption::asymmetric::PublicKey&,
                               const std::string&) {
  throw std::logic_error("PLACEHOLDER");
}

}  // namespace jexobase::phone
