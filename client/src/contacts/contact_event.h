#pragma once

#include <cstdint>

#include "api/participant_info_user.h"
#include "core/clock.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase::contacts {

// One participant's stay in a meeting, as the contact recorder keeps it.
// Times are nanoseconds since the Unix epoch.
struct contactEvent {
  // The entry passed to the join that created the event.
  ParticipantInfoUser participant;
  int64_t ctime = 0;  // join time
  int64_t etime = 0;  // leave time; 0 while present
  // The same two moments on this device's monotonic scale, kept in memory
  // only: the stay's length, which a step of the civil clock must not move.
  int64_t joined_at = 0;
  int64_t left_at = 0;
  // Absent (no value) until the participant's chains are verified.
  raradiver::v1::LinkHash user_chain_tail;
  raradiver::v1::LinkHash account_chain_tail;

  bool verified() const { return user_chain_tail.has_hash(); }

  // Marks the join, or the leave, at `clock`'s now.
  void Join(const IClock& clock) {
    ctime = clock.UTCnow();
    joined_at = clock.MonotonicTime();
  }
  void Leave(const IClock& clock) {
    etime = clock.UTCnow();
    left_at = clock.MonotonicTime();
  }
  // How long the participant has stayed, until its leave or now.
  int64_t Stay(const IClock& clock) const {
    return (etime != 0 ? left_at : clock.MonotonicTime()) - joined_at;
  }
};

}  // namespace jexobase::contacts
