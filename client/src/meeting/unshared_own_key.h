#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

// The full keys this device made in its lead, stored, while nobody else may
// hold them: each until, in the lead it was made in, a list announced it and
// a box of it, or of a step of it, was handed out. If the lead ends first,
// nobody else holds it, and a list of the lead that follows may name its
// generation, or a step past it, for a key of the new leader's own, which
// this seed would pass for: the store that holds it withdraws it. A later
// key does not make an earlier one shared: one a list announced but no box
// carried stays awaited until the lead ends, and one no list announced is
// withdrawn at once, as its pass failed and nobody else holds it. A key its
// store forgets is awaited no more, so what is kept here never outgrows the
// store. Not locked: each seed store keeps it under its own lock, so that
// the keys are gone at the lead change before anything else is read of
// them.
class UnsharedOwnKey {
 public:
  // The key made before, if no list announced it: its store withdraws it.
  std::optional<SecretKeySeed> Await(const SecretKeySeed& seed);
  // A list announced `generation` in the lead the key was made in.
  void Announced(std::uint32_t generation);
  // A box of a seed of the full key `generation` was handed out in that
  // lead.
  void Boxed(std::uint32_t generation);
  // `seed` left the store otherwise: it is awaited no more.
  void Withdrawn(const SecretKeySeed& seed);
  // The lead ended: the keys awaited, which their store withdraws.
  std::vector<SecretKeySeed> LeadChanged();

 private:
  struct Awaited {
    SecretKeySeed seed;
    bool announced = false;
    bool boxed = false;
  };
  // Marks the key of `generation` by `mark`; once both, it is shared.
  void mark(std::uint32_t generation, bool Awaited::*mark);

  // Oldest first; only the last may be unannounced.
  std::vector<Awaited> awaited_;
};

}  // namespace jexobase
