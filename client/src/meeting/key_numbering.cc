#include "meeting/key_numbering.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "meeting/ratchet.h"

namespace jexobase {

void KeyNumbering::Boxed(std::uint32_t generation, std::uint32_t named) {
  const std::uint32_t signed_base = getBaseFullGeneration(named);
  const std::lock_guard<std::mutex> lock(mutex_);
  // Full keys a list signed number on by themselves.
  boxed_bases_.erase(boxed_bases_.begin(), boxed_bases_.upper_bound(signed_base));
  if (getBaseFullGeneration(generation) > signed_base) {
    boxed_bases_.insert(getBaseFullGeneration(generation));
  }
}

void KeyNumbering::Made(std::uint32_t generation) {
  const std::lock_guard<std::mutex> lock(mutex_);
  made_ = std::max(made_, generation);
}

bool KeyNumbering::MadeAtOrPast(std::uint32_t generation) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return made_ >= generation;
}

std::uint32_t KeyNumbering::Newest(std::uint32_t named) const {
  const std::uint32_t signed_base = getBaseFullGeneration(named);
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto seen = static_cast<std::uint64_t>(
      std::distance(boxed_bases_.upper_bound(signed_base), boxed_bases_.end()));
  // Widened: the full keys after the last one's would wrap to 0.
  const auto boxed = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::uint64_t{signed_base} + seen * full_gen_delta, getBaseFullGeneration(UINT32_MAX)));
  return getLastRatchetGeneration(std::max({signed_base, boxed, getBaseFullGeneration(made_)}));
}

}  // namespace jexobase
