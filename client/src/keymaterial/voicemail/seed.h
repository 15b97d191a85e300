#pragma once

// The secret seed of one voicemail key generation, or the reason this device
// cannot have it.

#include <cstdint>
#include <variant>

#include "keymaterial/voicemail/key_type.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase::voicemail {

class Seed {
 public:
  Seed(const SecretKeySeedBase& seed, uint32_t generation, KeyType type);
  // A seed known to exist that this device cannot use; reading it rethrows
  // the error.
  Seed(const KeyAccessError& error, uint32_t generation, KeyType type);

  uint32_t get_generation() const { return generation_; }
  KeyType get_key_type() const { return key_type_; }
  const SecretKeySeedBase& get_seed_or_throw() const;

 private:
  std::variant<SecretKeySeedBase, KeyAccessError> seed_;
  uint32_t generation_;
  KeyType key_type_;
};

}  // namespace jexobase::voicemail
