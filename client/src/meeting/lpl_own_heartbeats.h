#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "api/meeting_participant.h"
#include "client/meeting.pb.h"

namespace jexobase::lpl {

// The heartbeats this device signed in its latest lead, by hash, and the
// successor's that go on from them. A successor whose host lost the newest
// of them takes the lead over from an older one, and counts on from that
// one's counter, behind the newest signed here. A heartbeat that names one
// of them as its previous was signed after it, in the lead that followed,
// so it is no replay of a list signed before this device led; one that
// names a heartbeat signed here was the successor's take-over, and tells
// which key of this lead the successor went on from.
//
// A device that follows keeps less: the leader it follows and the counter
// of the first of its lists applied here. The next leader's host may have
// lost that lead's newest lists too, and its take-over goes on from an
// older one, behind the newest applied here, but never from one signed
// before that lead.
class OwnHeartbeats {
 public:
  struct Entry {
    std::string hash;
    std::uint32_t counter;
    std::uint32_t key_sequence;
    // Signed here rather than by the successor.
    bool own;
  };

  // A lead starts: the heartbeats of an earlier one vouch for nothing.
  // The counters signed in it still bound the next lead's, which
  // NextCounter keeps.
  void Clear();
  // The counter of a heartbeat signed now, past `applied`, that of the list
  // it goes on from, and past every counter signed here before, in any lead
  // of the meeting: a follower that applied the newest of an earlier lead
  // and none of the leads between takes the next lead's lists only once
  // their counters are past it. A lead taken over from a list older than
  // that would otherwise count again through numbers signed already.
  std::uint32_t NextCounter(std::uint32_t applied);
  // A list `leader` signed is applied here as a follower's. The first of a
  // lead other than the one kept starts its record, and ends the record of
  // a lead given up here.
  void Followed(const MeetingParticipant::MapKey& leader, const client::LPLHeartbeat& hb);
  void Signed(const client::LPLHeartbeat& hb);
  // A heartbeat whose signature holds: one that goes on from those kept is
  // kept too, even if its list is refused, so that the next goes on from
  // it.
  void Verified(const client::LPLHeartbeat& hb);
  // The kept heartbeat that `hb` names as its previous one.
  std::optional<Entry> Before(const client::LPLHeartbeat& hb) const;
  std::size_t size() const { return signed_.size(); }
  // The counter `hb`, which `signer` signed, must be ahead of while a lead
  // it does not go on is kept, in place of the newest applied here: while a
  // lead given up here is kept, that of the kept heartbeat it names as its
  // previous one or, when it names one never seen here (the successor's
  // take-over list, or the lists of a lead between, lost on the way), that
  // of the first heartbeat signed in that lead; for a list of a leader
  // other than the one followed, that of the first of the followed lead's
  // lists applied here. The next lead may have gone on from any of them,
  // so the counters seen here since bound nothing; a list no further on
  // than the first goes on from none of them.
  std::optional<std::uint32_t> CounterToPass(const MeetingParticipant::MapKey& signer,
                                             const client::LPLHeartbeat& hb) const;

 private:
  // A long lead keeps its newest ones: a successor that goes on from an
  // older one is judged by the first counter signed here.
  static constexpr std::size_t kKept = 1024;
  void keep(const client::LPLHeartbeat& hb, bool own);
  std::deque<Entry> signed_;
  // Kept apart: a long lead drops its oldest heartbeats.
  std::optional<std::uint32_t> first_signed_;
  // Kept through every lead: the newest counter any of them signed.
  std::optional<std::uint32_t> newest_signed_;
  struct FollowedLead {
    MeetingParticipant::MapKey leader;
    std::uint32_t first_applied;
  };
  std::optional<FollowedLead> followed_;
};

}  // namespace jexobase::lpl
