/*
 * Keeps the record by which a heartbeat's counter is chosen or judged. Heartbeats signed here and
 * the verified ones that go on from them share one queue, in which a later heartbeat finds its
 * predecessor by hash. Applying the list of a newly followed leader empties that queue and starts
 * the smaller follower's record. CounterToPass therefore consults a lead signed here first, and
 * the followed leader only when there is none.
 */
#include "meeting/lpl_own_heartbeats.h"

#include <algorithm>

#include "core/proto_bytes.h"
#include "meeting/heartbeat_counter.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::lpl {

void OwnHeartbeats::Clear() {
  signed_.clear();
  first_signed_.reset();
  followed_.reset();
}

std::uint32_t OwnHeartbeats::NextCounter(std::uint32_t applied) {
  // Past the end of its range the counter starts again at 0, which
  // followers take as ahead.
  std::uint32_t next = applied + 1;
  // With 12 the newest signed here and 9 applied, the candidate 10 is behind 12, so 13 is signed
  // instead.
  if (newest_signed_ && !heartbeatCounterAhead(next, *newest_signed_)) next = *newest_signed_ + 1;
  newest_signed_ = next;
  return next;
}

void OwnHeartbeats::Followed(const MeetingParticipant::MapKey& leader,
                             const client::LPLHeartbeat& hb) {
  // Later lists of the same leader stop here, which keeps first_applied at the counter of the
  // first one.
  if (followed_ && followed_->leader == leader) return;
  Clear();
  followed_ = FollowedLead{leader, hb.data().counter()};
}

void OwnHeartbeats::Signed(const client::LPLHeartbeat& hb) {
  if (!first_signed_) first_signed_ = hb.data().counter();
  keep(hb, true);
}

void OwnHeartbeats::Verified(const client::LPLHeartbeat& hb) {
  if (Before(hb)) keep(hb, false);
}

void OwnHeartbeats::keep(const client::LPLHeartbeat& hb, bool own) {
  signed_.push_back(
      Entry{hashToProtoBytes(WoofDigest(hb)), hb.data().counter(), hb.data().key_sequence(), own});
  // Only the queue is trimmed: first_signed_ still gives CounterToPass a bound when a heartbeat
  // names a dropped entry.
  if (signed_.size() > kKept) signed_.pop_front();
}

std::optional<OwnHeartbeats::Entry> OwnHeartbeats::Before(const client::LPLHeartbeat& hb) const {
  const std::string& previous = hb.data().annex_1().previous_heartbeat_hash();
  if (previous.empty()) return std::nullopt;
  const auto found = std::find_if(signed_.begin(), signed_.end(),
                                  [&](const Entry& entry) { return entry.hash == previous; });
  if (found == signed_.end()) return std::nullopt;
  return *found;
}

std::optional<std::uint32_t> OwnHeartbeats::CounterToPass(const MeetingParticipant::MapKey& signer,
                                                          const client::LPLHeartbeat& hb) const {
  if (first_signed_) {
    if (const std::optional<Entry> before = Before(hb)) return before->counter;
    return first_signed_;
  }
  if (followed_ && !(followed_->leader == signer)) return followed_->first_applied;
  return std::nullopt;
}

}  // namespace jexobase::lpl
