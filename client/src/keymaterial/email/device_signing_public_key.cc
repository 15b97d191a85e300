#include "keymaterial/email/device_signing_public_key.h"

#include "keymaterial/email/email_kid.h"

namespace jexobase::jxmail {

DeviceSigningPublicKey::DeviceSigningPublicKey(const JBDeviceID& id, const uint32_t& generation,
                                               const jexobox::signing::PublicKey& key,
                                               KeyValidity validity)
    : device_id_(id), device_generation_(generation), public_key_(key), validity_(validity) {}

email_crypto::SigningKID DeviceSigningPublicKey::get_kid() const {
  email_crypto::SigningKID kid;
  *kid.mutable_kid() = MakeEmailKid(KeyType::DEVICE, device_generation_);
  kid.set_device_id(device_id_);
  return kid;
}

bool DeviceSigningPublicKey::equals(const email_crypto::SigningKID& kid) const {
  return SameKid(get_kid(), kid);
}

}  // namespace jexobase::jxmail
