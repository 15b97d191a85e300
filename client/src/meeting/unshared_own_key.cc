#include "meeting/unshared_own_key.h"

#include <utility>

namespace jexobase {

std::optional<SecretKeySeed> UnsharedOwnKey::Await(const SecretKeySeed& seed) {
  std::optional<SecretKeySeed> superseded = std::exchange(seed_, seed);
  if (announced_) superseded.reset();
  announced_ = false;
  boxed_ = false;
  return superseded;
}

void UnsharedOwnKey::Announced(std::uint32_t generation) {
  if (!seed_ || seed_->Generation() != generation) return;
  announced_ = true;
  // Held by others once both: the lead change keeps it.
  if (boxed_) seed_.reset();
}

void UnsharedOwnKey::Boxed(std::uint32_t generation) {
  if (!seed_ || seed_->Generation() != generation) return;
  boxed_ = true;
  if (announced_) seed_.reset();
}

void UnsharedOwnKey::Withdrawn(const SecretKeySeed& seed) {
  if (seed_ && seed_->Seed() == seed.Seed()) seed_.reset();
}

std::optional<SecretKeySeed> UnsharedOwnKey::LeadChanged() { return std::exchange(seed_, {}); }

}  // namespace jexobase
