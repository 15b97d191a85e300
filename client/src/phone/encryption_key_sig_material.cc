#include "phone/encryption_key_sig_material.h"

#include <stdexcept>

namespace jexobase::phone {

// PLACEHOLDER: implemented by the call's task.
::phone::EncryptionKeyAnnouncementSigMaterial encryptionKeySigMaterial(
    const ::phone::EncryptionKeyAnnouncementTransport&, const std::string&, const UserID&,
    const std::string&, const jexobox::signing::PublicKey&) {
  throw std::logic_error("PLACEHOLDER");
}

}  // namespace jexobase::phone
