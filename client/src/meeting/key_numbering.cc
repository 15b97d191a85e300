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
  return waitingLocked(first, signed_first, sender) < boxed_keys_outstanding;
}

std::size_t KeyNumbering::waitingLocked(std::uint32_t first, std::uint32_t signed_first,
                                        const MeetingParticipant& sender) const {
  const auto ahead = boxed_keys_.upper_bound(signed_first);
  const bool past_every_box = ahead == boxed_keys_.end() || first > boxed_keys_.rbegin()->first;
  if (!past_every_box) return static_cast<std::size_t>(std::distance(ahead, boxed_keys_.end()));
  // A lead takes over past every key it holds, so the newest boxes back to
  // one another sealed, or to a key this device made leading, are those of
  // `sender`'s own lead.
  std::size_t own_lead = 0;
  for (auto it = boxed_keys_.rbegin(); it != std::make_reverse_iterator(ahead); ++it) {
    if (!(it->second.sender == sender) || it->first <= made_) break;
    ++own_lead;
  }
  return own_lead;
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
  // Until the listed key's box comes, the run of boxes right before it waits
  // to be judged by whose box that is.
  const auto waiting = listed_held ? passed : runBeforeLocked(signed_first);
  const MeetingParticipant* sealer = listed_held ? &passed->second.sender : nullptr;
  for (auto it = boxed_keys_.begin(); it != waiting;) it = passLocked(it, signed_first, sealer);
  if (listed_held) passed->second.named = true;
  return signed_first;
}

void KeyNumbering::settleBeforeLocked(std::uint32_t signed_first,
                                      const MeetingParticipant& sender) {
  for (auto it = runBeforeLocked(signed_first); it != boxed_keys_.lower_bound(signed_first);) {
    it = passLocked(it, signed_first, &sender);
  }
}

KeyNumbering::BoxedKeys::iterator KeyNumbering::passLocked(BoxedKeys::iterator box,
                                                           std::uint32_t signed_first,
                                                           const MeetingParticipant* sealer) {
  if (!box->second.named && !followedLocked(box, signed_first, sealer)) {
    ++unredeemed_[box->second.sender];
  }
  return boxed_keys_.erase(box);
}

KeyNumbering::BoxedKeys::iterator KeyNumbering::runBeforeLocked(std::uint32_t signed_first) {
  auto run = boxed_keys_.lower_bound(signed_first);
  std::uint32_t next = signed_first;
  // Keys before the signed one: none wraps.
  while (run != boxed_keys_.begin() && std::prev(run)->first + span_.Generations() == next) {
    --run;
    next = run->first;
  }
  return run;
}

bool KeyNumbering::followedLocked(BoxedKeys::const_iterator box, std::uint32_t signed_first,
                                  const MeetingParticipant* sealer) const {
  if (sealer == nullptr) return false;
  for (auto it = box; it != boxed_keys_.end() && it->first < signed_first; ++it) {
    const std::uint32_t following = it->first + span_.Generations();
    if (following == signed_first) return true;
    const auto next = std::next(it);
    if (next == boxed_keys_.end() || next->first != following) return false;
  }
  return false;
}

std::size_t KeyNumbering::unredeemedLocked(const MeetingParticipant& sender,
                                           std::uint32_t signed_first) const {
  const auto counted = unredeemed_.find(sender);
  std::size_t unredeemed = counted == unredeemed_.end() ? 0 : counted->second;
  const auto listed = boxed_keys_.find(signed_first);
  const MeetingParticipant* sealer = listed == boxed_keys_.end() ? nullptr : &listed->second.sender;
  for (auto it = boxed_keys_.begin(); it != boxed_keys_.lower_bound(signed_first); ++it) {
    if (!it->second.named && it->second.sender == sender &&
        !followedLocked(it, signed_first, sealer)) {
      ++unredeemed;
    }
  }
  return unredeemed;
}

void KeyNumbering::Made(std::uint32_t generation) {
  const std::lock_guard<std::mutex> lock(mutex_);
  made_ = std::max(made_, generation);
  // This device took the lead over from the key just before the one it
  // made: a list of its own names the key after that one, so the box of it
  // is redeemed as a list naming it would redeem it. Once this device
  // follows again it may never see the earlier leader's list of that key.
  const std::uint32_t first = span_.First(generation);
  if (first < span_.Generations()) return;
  const auto taken_over = boxed_keys_.find(first - span_.Generations());
  if (taken_over != boxed_keys_.end()) taken_over->second.named = true;
}

void KeyNumbering::LeadChanged() {
  const std::lock_guard<std::mutex> lock(mutex_);
  made_before_lead_ = made_;
}

bool KeyNumbering::MadeInLead(std::uint32_t generation) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A step of a key this lead has since replaced is one a participant it
  // rekeyed away can derive: only the newest key's steps count.
  return made_before_lead_ < generation && generation <= made_ &&
         span_.First(generation) == span_.First(made_);
}

bool KeyNumbering::MadeInLead() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return made_ > made_before_lead_;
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

bool KeyNumbering::Reaches(std::uint32_t generation, std::uint32_t named) const {
  return generation <= Newest(named) && !span_.IsLastKey(generation);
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

KeyNumbering::NumberableSeed KeyNumbering::NewestGivable(
    std::uint32_t named,
    const std::function<std::uint32_t(std::uint32_t)>& newest_held_up_to) const {
  const NumberableSeed numberable = NewestNumberable(named, newest_held_up_to);
  // Before any list there is no key of one to keep to.
  if (named == 0 || span_.First(numberable.generation) <= span_.First(named) ||
      MadeInLead(numberable.generation)) {
    return numberable;
  }
  const std::uint32_t last = span_.Last(named);
  const std::uint32_t held = newest_held_up_to(last);
  return {Numberable(held, named) ? held : 0, last};
}

}  // namespace jexobase
