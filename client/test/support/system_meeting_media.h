#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/meeting_participant.h"
#include "support/system_meeting_participant.h"

namespace jexobase::testing {

// Media packets as a host's media threads make them: the sender id is the
// sending participant's meeting user id, session selector 1, a two-byte
// length prefix.
std::optional<std::vector<std::uint8_t>> SealMedia(aesgcm::IE2EEMeetingCrypto& crypto,
                                                   MeetingParticipant const& sender,
                                                   std::vector<std::uint8_t> const& payload);
std::optional<std::vector<std::uint8_t>> OpenMedia(aesgcm::IE2EEMeetingCrypto& crypto,
                                                   MeetingParticipant const& sender,
                                                   std::vector<std::uint8_t> const& packet);
// Whether each of two devices opens a packet the other seals.
bool HearEachOther(aesgcm::IE2EEMeetingCrypto& a, MeetingParticipant const& a_me,
                   aesgcm::IE2EEMeetingCrypto& b, MeetingParticipant const& b_me);
// The generation a packet names.
std::uint32_t MediaGeneration(aesgcm::IE2EEMeetingCrypto& crypto,
                              std::vector<std::uint8_t> const& packet);

// A packet that did not come through whole: who sent it, who failed to
// open it (or "" when the sender could not seal it), the generation it
// names and the newest generation the receiver had been given before it
// tried.
struct MediaFault {
  std::string sender;
  std::string receiver;
  std::uint32_t generation;
  std::uint32_t held;
};

// Shown by gtest when a test expects no faults.
void PrintTo(MediaFault const& fault, std::ostream* out);

// One round on a media thread of the test: every device seals a packet and
// every other device opens it. The faults, in order.
std::vector<MediaFault> ExchangeMedia(std::vector<SystemMeetingParticipant*> const& devices);

// Rounds of ExchangeMedia on a media thread of its own, one after another,
// from construction until Stop.
class MediaTraffic {
 public:
  explicit MediaTraffic(std::vector<SystemMeetingParticipant*> devices);
  ~MediaTraffic();
  MediaTraffic(MediaTraffic const&) = delete;
  MediaTraffic& operator=(MediaTraffic const&) = delete;

  // Ends the rounds; returns the faults of them all. Idempotent.
  std::vector<MediaFault> Stop();
  // Rounds completed so far.
  int rounds() const { return rounds_.load(); }

 private:
  std::vector<SystemMeetingParticipant*> const devices_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::vector<MediaFault> faults_;
  std::thread thread_;
};

}  // namespace jexobase::testing
