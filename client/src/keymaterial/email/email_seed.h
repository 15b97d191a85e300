#pragma once

// The secret seed from which a user's or a group's e-mail encryption keys of
// one key generation are derived, or the reason this device cannot have it.

#include <cstdint>
#include <string>
#include <variant>

#include "email_crypto/email_crypto.pb.h"
#include "keymaterial/email/key_type.h"
#include "raradiver/v1/sigchain.pb.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase::jxmail {

class EmailSeed {
 public:
  EmailSeed(const SecretKeySeedBase& seed, const uint32_t& generation, const KeyType& type);
  // A per-user e-mail seed of that generation.
  EmailSeed(const SecretKeySeedBase& seed, const raradiver::v1::PerUserKeyGeneration& generation);
  // A per-group e-mail seed of that generation.
  EmailSeed(const SecretKeySeedBase& seed, const raradiver::v1::PerGroupKeyGeneration& generation);
  // A seed known to exist that this device cannot use; every use rethrows
  // the error.
  EmailSeed(const KeyAccessError& error, const uint32_t& generation, const KeyType& type);

  // The one-message seeds of outside recipients, always generation 1.
  static EmailSeed PlaintextSeed(const SecretKeySeedBase& seed);
  static EmailSeed PasswordSeed(const SecretKeySeedBase& seed);

  uint32_t get_key_generation() const { return key_generation_; }
  KeyType get_key_type() const { return key_type_; }

  const SecretKeySeedBase& get_seed_or_throw() const;
  void throw_if_invalid() const;

  // The encryption key pair: per-group seeds derive under the per-group
  // label, every other kind under the per-user one.
  Curve25519KeyPair X25519() const;
  // A key for the caller's purpose, named by its label.
  jexobox::encryption::symmetric::SecretKey derive_symmetric_key(const std::string& label) const;
  // Only per-user e-mail seeds have one; the key type is checked before the
  // seed.
  jexobox::encryption::symmetric::SecretKey derive_randomization_key() const;

  // {key type, generation}.
  email_crypto::EmailKID get_kid() const;
  bool equals(const email_crypto::EmailKID& kid) const;

 private:
  std::variant<SecretKeySeedBase, KeyAccessError> seed_;
  uint32_t key_generation_;
  KeyType key_type_;
};

}  // namespace jexobase::jxmail
