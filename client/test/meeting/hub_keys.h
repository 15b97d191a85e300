#pragma once

#include <cstddef>
#include <cstdint>

#include "api/i_e2ee_meeting_crypto.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"

namespace jexobase::testing {

// The keys the devices of a hub hold and encrypt with, as each device's
// host asks its meeting for them.
class HubKeys {
 public:
  explicit HubKeys(MeetingHub& hub) : hub_(hub) {}

  aesgcm::IE2EEMeetingCrypto& media(std::size_t i) {
    return *hub_[i].Adapter().GetE2EEMeetingCrypto();
  }
  std::uint32_t encrypting(std::size_t i) { return media(i).GetEncryptGeneration(); }
  bool holds(std::size_t i, std::uint32_t generation) {
    return hub_[i].Adapter().GetMeetingKey(generation).is_result();
  }
  // Whether participant i holds the key of `generation` that `other` holds.
  bool holdsTheKeyOf(std::size_t i, std::size_t other, std::uint32_t generation) {
    auto const theirs = hub_[i].Adapter().GetMeetingKey(generation);
    auto const others = hub_[other].Adapter().GetMeetingKey(generation);
    return theirs.is_result() && others.is_result() &&
           theirs.get_result().key == others.get_result().key;
  }

 private:
  MeetingHub& hub_;
};

}  // namespace jexobase::testing
