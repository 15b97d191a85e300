#pragma once

#include <cstdint>

#include "api/participant_info_user.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase::contacts {

// One participant's stay in a meeting, as the contact recorder keeps it.
// Times are nanoseconds since the Unix epoch.
struct contactEvent {
  // The entry passed to the join that created the event.
  ParticipantInfoUser participant;
  int64_t ctime = 0;  // join time
  int64_t etime = 0;  // leave time; 0 while present
  // Absent (no value) until the participant's chains are verified.
  raradiver::v1::LinkHash user_chain_tail;
  raradiver::v1::LinkHash account_chain_tail;

  bool verified() const { return user_chain_tail.has_hash(); }
};

}  // namespace jexobase::contacts
