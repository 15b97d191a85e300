#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api/user_id.h"
#include "support/meeting_hub.h"
#include "support/system_meeting_participant.h"

namespace jexobase::testing {

// An end-to-end-encrypted meeting of several devices, each a meeting facade
// on a host of its own (SystemMeetingParticipant), over one MeetingHub: its
// board, its store of meeting values and its key server. The test thread
// only adds devices, hands the hosts their calls and waits while the
// meeting's time runs.
class SystemMeeting {
 public:
  SystemMeeting() = default;
  // The devices go in the reverse order of their arrival, each taking its
  // facade down on its own host's thread.
  ~SystemMeeting();
  SystemMeeting(SystemMeeting const&) = delete;
  SystemMeeting& operator=(SystemMeeting const&) = delete;

  // A device of user `uid` at the next seat of the hub; not yet started.
  SystemMeetingParticipant& Add(UserID uid);
  SystemMeetingParticipant& operator[](std::size_t i) { return *devices_.at(i); }
  std::size_t size() const { return devices_.size(); }

  // Waits until done() holds while the hosts turn and time runs: every
  // `pace` of real time, once every other thread of the process sleeps, the
  // hub's clock and every device's clock move on by one second, so that the
  // lists' workers heartbeat and keys switch. A second of the meeting's time
  // thus passes only after every device has done what the last one asked
  // of it, however late the load makes it. False when done() still does not
  // hold after `limit` of real time.
  bool WaitUntil(std::function<bool()> const& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(60),
                 std::chrono::milliseconds pace = std::chrono::milliseconds(20));

  // The generation that every one of `devices` was last told of
  // (OnKeyRotation) and encrypts its media with, when they all agree on
  // one; 0 otherwise.
  static std::uint32_t AgreedGeneration(std::vector<SystemMeetingParticipant*> const& devices);
  // `leaver` leaves, and the conference's host tells each of `staying`.
  static void Leave(SystemMeetingParticipant& leaver,
                    std::vector<SystemMeetingParticipant*> const& staying);

  MeetingHub hub{0};

 private:
  std::vector<std::unique_ptr<SystemMeetingParticipant>> devices_;
};

}  // namespace jexobase::testing
