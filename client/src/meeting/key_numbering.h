#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace jexobase {

// How far a new leader may number its keys from: the full keys a leader
// signed, the ones this device made, and those the leaders it followed
// were seen making past the newest signed one. A box names its generation
// unsigned and whoever holds the pairwise key can seal one, so each full
// key boxed past the newest signed one lets the numbering on by one full
// key, whatever generation it names: a box far ahead of the leader's other
// keys numbers nothing, while a list that lags the keys its leader made
// (its heartbeats overwritten) numbers none of them again.
class KeyNumbering {
 public:
  // The leader boxed this device a seed of `generation` while the newest
  // generation a leader signed was `named`.
  void Boxed(std::uint32_t generation, std::uint32_t named);
  // This device made the key of `generation` as leader.
  void Made(std::uint32_t generation);
  // Whether this device made the key of `generation` or a later one: a seed
  // held is no key made, as a box may name any generation.
  bool MadeAtOrPast(std::uint32_t generation) const;
  // The newest generation a key may be numbered from while the newest
  // generation a leader signed is `named`: the last step of the furthest
  // full key among the signed one moved on by one full key per full key
  // boxed past it, and this device's own newest.
  std::uint32_t Newest(std::uint32_t named) const;

 private:
  mutable std::mutex mutex_;
  // The full keys of the boxes taken, those past the newest signed one.
  std::set<std::uint32_t> boxed_bases_;
  std::uint32_t made_ = 0;
};

}  // namespace jexobase
