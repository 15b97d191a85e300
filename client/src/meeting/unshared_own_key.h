#pragma once

#include <cstdint>
#include <optional>

#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

// The full key this device made last, stored, while nobody else may hold
// it: until, in the lead it was made in, a list announced it and a box of
// it, or of a step of it, was handed out. If the lead ends first, nobody
// else holds it, and a list of the lead that follows may name its
// generation, or a step past it, for a key of the new leader's own, which
// this seed would pass for: the store that holds it withdraws it. One at a
// time; a later one takes its place, and one no list announced is withdrawn
// then, as its pass failed and nobody else holds it. Not locked: each seed store keeps it
// under its own lock, so that the key is gone at the lead change before
// anything else is read of it.
class UnsharedOwnKey {
 public:
  // The key awaited before, if no list announced it: its store withdraws
  // it.
  std::optional<SecretKeySeed> Await(const SecretKeySeed& seed);
  // A list announced `generation` in the lead the key was made in.
  void Announced(std::uint32_t generation);
  // A box of a seed of the full key `generation` was handed out in that
  // lead.
  void Boxed(std::uint32_t generation);
  // `seed` left the store otherwise: it is awaited no more.
  void Withdrawn(const SecretKeySeed& seed);
  // The lead ended: the key awaited, if any, which its store withdraws.
  std::optional<SecretKeySeed> LeadChanged();

 private:
  std::optional<SecretKeySeed> seed_;
  bool announced_ = false;
  bool boxed_ = false;
};

}  // namespace jexobase
