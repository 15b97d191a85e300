/*
 * Keeps either the seed or the error in one variant, as the constructor used decides;
 * get_seed_or_throw throws a copy of a stored error, so a later read throws it again.
 */
#include "keymaterial/voicemail/seed.h"

namespace jexobase::voicemail {

Seed::Seed(const SecretKeySeedBase& seed, uint32_t generation, KeyType type)
    : seed_(seed), generation_(generation), key_type_(type) {}

Seed::Seed(const KeyAccessError& error, uint32_t generation, KeyType type)
    : seed_(error), generation_(generation), key_type_(type) {}

const SecretKeySeedBase& Seed::get_seed_or_throw() const {
  if (const auto* error = std::get_if<KeyAccessError>(&seed_)) throw *error;
  return std::get<SecretKeySeedBase>(seed_);
}

}  // namespace jexobase::voicemail
