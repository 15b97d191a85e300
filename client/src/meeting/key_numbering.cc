#include "meeting/key_numbering.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

namespace jexobase {

bool isBoxedGenerationTakeable(std::uint32_t boxed, std::uint32_t named, KeySpan span) {
  const std::uint32_t first = span.First(boxed);
  // Widened: the keys after the last one's would wrap to 0.
  const std::uint64_t furthest =
      std::uint64_t{span.First(named)} + std::uint64_t{boxed_keys_ahead} * span.Generations();
  return first != 0 && !span.IsLastKey(boxed) && first <= furthest;
}

bool KeyNumbering::Takes(std::uint32_t generation, std::uint32_t named,
                         const MeetingParticipant& sender) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t signed_first = signedFirstLocked(named);
  if (!isBoxedGenerationTakeable(generation, signed_first, span_)) return false;
  const std::uint32_t first = span_.First(generation);
  // A key a box was taken of already numbers nothing more, and the
  // current leader's value of it is the one to hold: its list, naming a key
  // held, brings no box again.
  if (first <= signed_first || boxed_keys_.contains(first)) return true;
  if (unredeemedLocked(sender, signed_first) >= boxed_keys_unredeemed) return false;
  const auto ahead = boxed_keys_.upper_bound(signed_first);
  return static_cast<std::size_t>(std::distance(ahead, boxed_keys_.end())) <
         boxed_keys_outstanding;
}

void KeyNumbering::Boxed(std::uint32_t generation, std::uint32_t named,
                         const MeetingParticipant& sender, SeedChange change) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t signed_first = settleLocked(named);
  const std::uint32_t first = span_.First(generation);
  const auto held = boxed_keys_.find(first);
  if (held == boxed_keys_.end()) {
    if (change == SeedChange::kKept) return;
    if (first > signed_first) {
      boxed_keys_.emplace(first, BoxedKey{sender, false});
    } else if (first == signed_first) {
      settleBeforeLocked(signed_first, sender);
    }
    return;
  }
  // One key's two seeds: one of them was no leader's. The one now held is
  // the current leader's value of a key a list may name already.
  if (change == SeedChange::kReplaced) {
    ++unredeemed_[held->second.sender];
    held->second = BoxedKey{sender, first == signed_first};
  }
}

std::optional<MeetingParticipant> KeyNumbering::Listed(std::uint32_t generation) {
  const std::lock_guard<std::mutex> lock(mutex_);
  listed_ = std::max(listed_, generation);
  const std::uint32_t signed_first = settleLocked(listed_);
  const auto held = boxed_keys_.find(signed_first);
  if (held == boxed_keys_.end() || span_.First(generation) != signed_first) return std::nullopt;
  return held->second.sender;
}

std::uint32_t KeyNumbering::signedFirstLocked(std::uint32_t named) const {
  return span_.First(std::max(named, listed_));
}

std::uint32_t KeyNumbering::settleLocked(std::uint32_t named) {
  const std::uint32_t signed_first = signedFirstLocked(named);
  const auto passed = boxed_keys_.lower_bound(signed_first);
  const bool listed_held = passed != boxed_keys_.end() && passed->first == signed_first;
  // Until the listed key's box comes, the one right before it waits to be
  // judged by whose box that is.
  const auto waiting = listed_held ? passed : boxed_keys_.find(justBefore(signed_first));
  for (auto it = boxed_keys_.begin(); it != passed;) {
    if (it == waiting) {
      ++it;
      continue;
    }
    if (!it->second.named && !followedLocked(it->first, it->second.sender, signed_first)) {
      ++unredeemed_[it->second.sender];
    }
    it = boxed_keys_.erase(it);
  }
  if (listed_held) passed->second.named = true;
  return signed_first;
}

void KeyNumbering::settleBeforeLocked(std::uint32_t signed_first,
                                      const MeetingParticipant& sender) {
  const auto waiting = boxed_keys_.find(justBefore(signed_first));
  if (waiting == boxed_keys_.end()) return;
  if (!waiting->second.named && !(waiting->second.sender == sender)) {
    ++unredeemed_[waiting->second.sender];
  }
  boxed_keys_.erase(waiting);
}

std::uint32_t KeyNumbering::justBefore(std::uint32_t signed_first) const {
  // No key is before the first; 0 stands for none and is never boxed.
  return signed_first == 0 ? 0 : signed_first - span_.Generations();
}

bool KeyNumbering::followedLocked(std::uint32_t first, const MeetingParticipant& sender,
                                  std::uint32_t signed_first) const {
  if (first != justBefore(signed_first)) return false;
  const auto listed = boxed_keys_.find(signed_first);
  return listed != boxed_keys_.end() && listed->second.sender == sender;
}

std::size_t KeyNumbering::unredeemedLocked(const MeetingParticipant& sender,
                                           std::uint32_t signed_first) const {
  const auto counted = unredeemed_.find(sender);
  std::size_t unredeemed = counted == unredeemed_.end() ? 0 : counted->second;
  for (auto it = boxed_keys_.begin(); it != boxed_keys_.lower_bound(signed_first); ++it) {
    if (!it->second.named && it->second.sender == sender &&
        !followedLocked(it->first, sender, signed_first)) {
      ++unredeemed;
    }
  }
  return unredeemed;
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
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t signed_first = signedFirstLocked(named);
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
