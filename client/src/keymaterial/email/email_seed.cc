/*
 * Holds either a seed or the error that stands in for it, and derives keys from it on demand. Each
 * derivation goes through get_seed_or_throw, so a stored error surfaces there, while the
 * generation, key type and kid stay readable without the seed.
 */
#include "keymaterial/email/email_seed.h"

#include <array>

#include "core/enum_names.h"
#include "core/protocol_constants.h"
#include "keymaterial/email/email_kid.h"
#include "keymaterial/email/email_names.h"

namespace jexobase::jxmail {

namespace {

// Every derivation from an e-mail seed is salted with zeros; the label alone
// separates the keys of one seed.
constexpr std::array<uint8_t, 32> kZeroSalt{};

}  // namespace

EmailSeed::EmailSeed(const SecretKeySeedBase& seed, const uint32_t& generation, const KeyType& type)
    : seed_(seed), key_generation_(generation), key_type_(type) {}

// The wrapper type picks the key type, so a user generation cannot end up labelled as a group one.
// An unset generation reads as 0.
EmailSeed::EmailSeed(const SecretKeySeedBase& seed,
                     const raradiver::v1::PerUserKeyGeneration& generation)
    : EmailSeed(seed, generation.generation(), KeyType::PER_USER_EMAIL_SEED) {}

EmailSeed::EmailSeed(const SecretKeySeedBase& seed,
                     const raradiver::v1::PerGroupKeyGeneration& generation)
    : EmailSeed(seed, generation.generation(), KeyType::PER_GROUP_EMAIL_SEED) {}

EmailSeed::EmailSeed(const KeyAccessError& error, const uint32_t& generation, const KeyType& type)
    : seed_(error), key_generation_(generation), key_type_(type) {}

EmailSeed EmailSeed::PlaintextSeed(const SecretKeySeedBase& seed) {
  return EmailSeed(seed, 1, KeyType::EXTERNAL_PLAINTEXT);
}

EmailSeed EmailSeed::PasswordSeed(const SecretKeySeedBase& seed) {
  return EmailSeed(seed, 1, KeyType::EXTERNAL_PASSWORD_ENCRYPTED);
}

const SecretKeySeedBase& EmailSeed::get_seed_or_throw() const {
  // Throws a copy, so the stored error remains for the next call.
  if (const auto* error = std::get_if<KeyAccessError>(&seed_)) throw *error;
  return std::get<SecretKeySeedBase>(seed_);
}

void EmailSeed::throw_if_invalid() const { get_seed_or_throw(); }

Curve25519KeyPair EmailSeed::X25519() const {
  // The label is part of the key: moving a key type to another label yields a different pair, and
  // mail encrypted to the earlier public key could no longer be opened.
  const std::string& label = key_type_ == KeyType::PER_GROUP_EMAIL_SEED
                                 ? CtxClientKDFPerGroupEmailX25519
                                 : CtxClientKDFPerUserEmailX25519Legacy;
  return get_seed_or_throw().DeriveEncryptionKeyPair(label, kZeroSalt);
}

jexobox::encryption::symmetric::SecretKey EmailSeed::derive_symmetric_key(
    const std::string& label) const {
  return get_seed_or_throw().DeriveSecretKey(label, kZeroSalt);
}

jexobox::encryption::symmetric::SecretKey EmailSeed::derive_randomization_key() const {
  // A per-group seed that holds an error therefore fails with code 1 here, not with its stored
  // error.
  if (key_type_ != KeyType::PER_USER_EMAIL_SEED) {
    throw KeyAccessError(
        1, "given key type" + to_string(key_type_) + " does not have a randomization key");
  }
  return derive_symmetric_key(CtxClientKDFPerUserEmailRandomizationSeed);
}

email_crypto::EmailKID EmailSeed::get_kid() const {
  return MakeEmailKid(key_type_, key_generation_);
}

// Type and generation must both agree: a per-user seed of generation 3 does not match a per-group
// kid of generation 3.
bool EmailSeed::equals(const email_crypto::EmailKID& kid) const { return SameKid(get_kid(), kid); }

}  // namespace jexobase::jxmail
