#pragma once

#include <cstdint>

#include "email/key_type.h"
#include "email_crypto/email_crypto.pb.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::jxmail {

// An e-mail encryption public key that senders box message keys to, with
// the generation and kind of key it belongs to.
class EmailX25519PublicKey {
 public:
  EmailX25519PublicKey(const jexobox::encryption::asymmetric::PublicKey& key,
                       const uint32_t& generation, const KeyType& type);

  const jexobox::encryption::asymmetric::PublicKey& get_public_key() const { return public_key_; }
  uint32_t get_generation() const { return generation_; }
  KeyType get_key_type() const { return key_type_; }

  // The key's id {key type, generation} and its 34 encoded bytes.
  email_crypto::X25519PublicKey to_proto() const;

 private:
  jexobox::encryption::asymmetric::PublicKey public_key_;
  uint32_t generation_;
  KeyType key_type_;
};

}  // namespace jexobase::jxmail
