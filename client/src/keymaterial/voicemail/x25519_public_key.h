#pragma once

#include <cstdint>

#include "keymaterial/voicemail/key_type.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::voicemail {

// A voicemail encryption public key with the generation and kind of key it
// belongs to.
class X25519PublicKey {
 public:
  X25519PublicKey(const jexobox::encryption::asymmetric::PublicKey& key, uint32_t generation,
                  KeyType type)
      : public_key_(key), generation_(generation), key_type_(type) {}

  const jexobox::encryption::asymmetric::PublicKey& get_public_key() const { return public_key_; }
  uint32_t get_generation() const { return generation_; }
  KeyType get_key_type() const { return key_type_; }

 private:
  jexobox::encryption::asymmetric::PublicKey public_key_;
  uint32_t generation_;
  KeyType key_type_;
};

}  // namespace jexobase::voicemail
