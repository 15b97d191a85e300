#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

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
  void Clear();
  void Signed(const client::LPLHeartbeat& hb);
  // A heartbeat whose signature holds: one that goes on from those kept is
  // kept too, even if its list is refused, so that the next goes on from
  // it.
  void Verified(const client::LPLHeartbeat& hb);
  // The kept heartbeat that `hb` names as its previous one.
  std::optional<Entry> Before(const client::LPLHeartbeat& hb) const;
  std::size_t size() const { return signed_.size(); }
  // The counter a successor's `hb` must be ahead of while a lead is kept:
  // that of the kept heartbeat it names as its previous one or, when it
  // names one never seen here (the successor's take-over list, or the
  // lists of a lead between, lost on the way), that of the first heartbeat
  // signed in the latest lead. The successor may have gone on from any of
  // them, so the counters signed here since bound nothing; a list no
  // further on than the first goes on from none of them.
  std::optional<std::uint32_t> CounterToPass(const client::LPLHeartbeat& hb) const;

 private:
  // A long lead keeps its newest ones: a successor that goes on from an
  // older one is judged by the first counter signed here.
  static constexpr std::size_t kKept = 1024;
  void keep(const client::LPLHeartbeat& hb, bool own);
  std::deque<Entry> signed_;
  // Kept apart: a long lead drops its oldest heartbeats.
  std::optional<std::uint32_t> first_signed_;
};

}  // namespace jexobase::lpl
