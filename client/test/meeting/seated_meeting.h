#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "api/i_e2ee_meeting_crypto.h"
#include "meeting/meeting_adapter.h"
#include "support/hostile_hub_seat.h"
#include "support/meeting_hub.h"

namespace jexobase::testing {

// A meeting of `participants` led by p0, ratcheting unless told not to, with a hostile seat
// that hears everything the hub carries.
class SeatedMeeting {
 public:
  explicit SeatedMeeting(std::size_t participants) : hub(participants) {}

  // Participant i joins in the meeting's scheme, following p0.
  void enter(std::size_t i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, ratchet);
    hub[i].Adapter().SetLeader(hub[0].me);
  }
  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }
  // Whether `done` holds within `bound` of the meeting's time, the seat
  // listening every round.
  bool within(std::chrono::seconds bound, std::function<bool()> const& done) {
    return hub.PumpWithClockUntil(
        [&] {
          mallory.Listen();
          return done();
        },
        bound);
  }

  // The scheme participants join with: the ratchet unless a row says not.
  bool ratchet = true;
  MeetingHub hub;
  HostileHubSeat mallory{hub};
};

}  // namespace jexobase::testing
