#include "email/email_seed.h"

#include <array>

#include "core/enum_names.h"
#include "core/protocol_constants.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {

namespace {

constexpr std::array<uint8_t, 32> kZeroSalt{};

}  // namespace

EmailSeed::EmailSeed(const SecretKeySeedBase& seed, const uint32_t& generation, const KeyType& type)
    : seed_(seed), key_generation_(generation), key_type_(type) {}

EmailSeed::EmailSeed(const SecretKeySeedBase& seed,
                     const raradiver::v1::PerUserKeyGeneration& generation)
    : EmailSeed(seed, generation.generation(), KeyType::PER_USER_EMAIL_SEED) {}

EmailSeed::EmailSeed(const KeyAccessError& error, const uint32_t& generation, const KeyType& type)
    : seed_(error), key_generation_(generation), key_type_(type) {}

email_crypto::EmailKID EmailSeed::get_kid() const {
  email_crypto::EmailKID kid;
  kid.set_key_type(static_cast<uint32_t>(key_type_));
  kid.set_generation(key_generation_);
  return kid;
}

bool EmailSeed::equals(const email_crypto::EmailKID& kid) const {
  return WoofDigest(get_kid()) == WoofDigest(kid);
}

const SecretKeySeedBase& EmailSeed::get_seed_or_throw() const {
  if (const auto* error = std::get_if<KeyAccessError>(&seed_)) throw *error;
  return std::get<SecretKeySeedBase>(seed_);
}

void EmailSeed::throw_if_invalid() const { get_seed_or_throw(); }

Curve25519KeyPair EmailSeed::X25519() const {
  const std::string& label = key_type_ == KeyType::PER_GROUP_EMAIL_SEED
                                 ? CtxClientKDFPerGroupEmailX25519
                                 : CtxClientKDFPerUserEmailX25519Legacy;
  return get_seed_or_throw().DeriveEncryptionKeyPair(label, kZeroSalt);
}

jexobox::encryption::symmetric::SecretKey EmailSeed::derive_randomization_key() const {
  if (key_type_ != KeyType::PER_USER_EMAIL_SEED) {
    throw KeyAccessError(
        1, "given key type" + to_string(key_type_) + " does not have a randomization key");
  }
  return get_seed_or_throw().DeriveSecretKey(CtxClientKDFPerUserEmailRandomizationSeed, kZeroSalt);
}

}  // namespace jexobase::jxmail
