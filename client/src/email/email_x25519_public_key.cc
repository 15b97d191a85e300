#include "email/email_x25519_public_key.h"

#include <string>

namespace jexobase::jxmail {

EmailX25519PublicKey::EmailX25519PublicKey(const jexobox::encryption::asymmetric::PublicKey& key,
                                           const uint32_t& generation, const KeyType& type)
    : public_key_(key), generation_(generation), key_type_(type) {}

email_crypto::X25519PublicKey EmailX25519PublicKey::to_proto() const {
  email_crypto::X25519PublicKey message;
  message.mutable_kid()->set_key_type(static_cast<uint32_t>(key_type_));
  message.mutable_kid()->set_generation(generation_);
  message.mutable_public_key()->set_key(std::string(public_key_.begin(), public_key_.end()));
  return message;
}

}  // namespace jexobase::jxmail
