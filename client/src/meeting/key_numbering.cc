#include "meeting/key_numbering.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace jexobase {

bool isBoxedGenerationTakeable(std::uint32_t boxed, std::uint32_t named, KeySpan span) {
  const std::uint32_t first = span.First(boxed);
  // Widened: the keys after the last one's would wrap to 0.
  const std::uint64_t furthest =
      std::uint64_t{span.First(named)} + std::uint64_t{boxed_keys_ahead} * span.Generations();
  return first != 0 && !span.IsLastKey(boxed) && first <= furthest;
}

bool KeyNumbering::Takes(std::uint32_t generation, std::uint32_t named) const {
  if (!isBoxedGenerationTakeable(generation, named, span_)) return false;
  const std::uint32_t first = span_.First(generation);
  const std::uint32_t signed_first = span_.First(named);
  if (first <= signed_first) return true;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto ahead = boxed_keys_.upper_bound(signed_first);
  return boxed_keys_.contains(first) ||
         static_cast<std::size_t>(std::distance(ahead, boxed_keys_.end())) <
             boxed_keys_outstanding;
}

void KeyNumbering::Boxed(std::uint32_t generation, std::uint32_t named) {
  const std::uint32_t signed_first = span_.First(named);
  const std::lock_guard<std::mutex> lock(mutex_);
  // Keys a list signed number on by themselves.
  boxed_keys_.erase(boxed_keys_.begin(), boxed_keys_.upper_bound(signed_first));
  if (span_.First(generation) > signed_first) boxed_keys_.insert(span_.First(generation));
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
  const std::uint32_t signed_first = span_.First(named);
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto seen = static_cast<std::uint64_t>(
      std::distance(boxed_keys_.upper_bound(signed_first), boxed_keys_.end()));
  // Widened: the keys after the last one's would wrap to 0.
  const auto boxed = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::uint64_t{signed_first} + seen * span_.Generations(), span_.First(UINT32_MAX)));
  return span_.Last(std::max({signed_first, boxed, span_.First(made_)}));
}

bool KeyNumbering::Numberable(std::uint32_t held, std::uint32_t named) const {
  return held != 0 && span_.First(held) >= span_.First(named);
}

KeyNumbering::NumberableSeed KeyNumbering::NewestNumberable(
    std::uint32_t named,
    const std::function<std::uint32_t(std::uint32_t)>& newest_held_up_to) const {
  const std::uint32_t furthest = Newest(named);
  const std::uint32_t held = newest_held_up_to(furthest);
  return {Numberable(held, named) ? held : 0, furthest};
}

}  // namespace jexobase
