#include "phone/encryption_key_sig_material.h"

namespace jexobase::phone {

::phone::EncryptionKeyAnnouncementSigMaterial encryptionKeySigMaterial(
    const ::phone::EncryptionKeyAnnouncementTransport& transport, const std::string& session_id,
    const UserID& uid, const std::string& hwid, const jexobox::signing::PublicKey& device_key) {
  ::phone::EncryptionKeyAnnouncementSigMaterial material;
  *material.mutable_transport() = transport;
  material.mutable_call_session_id()->set_id(session_id);
  material.set_uid(uid);
  material.set_hardware_id(hwid);
  material.set_device_public_key(device_key.data(), device_key.size());
  return material;
}

}  // namespace jexobase::phone
