#include "core/secret_key_seed_not_found_exception.h"

#include <string>

namespace jexobase {
namespace {

std::string SeedMessage(unsigned generation) {
  if (generation == 0) return "no secret key seed available";
  return "secret key seed not found: gen=" + std::to_string(generation);
}

}  // namespace

SecretKeySeedNotFoundException::SecretKeySeedNotFoundException(unsigned const& generation)
    : WithOwnCopy(2, SeedMessage(generation), EXT_CODE_SECRET_KEY_SEED_NOT_FOUND) {}

SecretKeySeedNotFoundException::~SecretKeySeedNotFoundException() = default;

}  // namespace jexobase
