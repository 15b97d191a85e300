#include "meeting/unshared_own_key.h"

#include <algorithm>
#include <utility>

namespace jexobase {

std::optional<SecretKeySeed> UnsharedOwnKey::Await(const SecretKeySeed& seed) {
  std::optional<SecretKeySeed> superseded;
  if (!awaited_.empty() && !awaited_.back().announced) {
    superseded = std::move(awaited_.back().seed);
    awaited_.pop_back();
  }
  awaited_.push_back(Awaited{seed});
  return superseded;
}

void UnsharedOwnKey::Announced(std::uint32_t generation) { mark(generation, &Awaited::announced); }

void UnsharedOwnKey::Boxed(std::uint32_t generation) { mark(generation, &Awaited::boxed); }

void UnsharedOwnKey::mark(std::uint32_t generation, bool Awaited::*mark) {
  const auto key = std::ranges::find_if(
      awaited_, [&](const Awaited& a) { return a.seed.Generation() == generation; });
  if (key == awaited_.end()) return;
  (*key).*mark = true;
  // Held by others once both: the lead change keeps it.
  if (key->announced && key->boxed) awaited_.erase(key);
}

void UnsharedOwnKey::Withdrawn(const SecretKeySeed& seed) {
  std::erase_if(awaited_, [&](const Awaited& a) { return a.seed.Seed() == seed.Seed(); });
}

std::vector<SecretKeySeed> UnsharedOwnKey::LeadChanged() {
  std::vector<SecretKeySeed> withdrawn;
  for (Awaited& a : std::exchange(awaited_, {})) withdrawn.push_back(std::move(a.seed));
  return withdrawn;
}

}  // namespace jexobase
