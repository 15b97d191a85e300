#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api/user_id.h"
#include "support/meeting_hub.h"
#include "support/patience.h"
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

  // Waits until done() holds while the hosts turn and the meeting's time
  // runs on their turns: once every device's host has taken
  // kTurnsPerSecond whole turns and then, with the hosts held between turns,
  // every other thread of the process sleeps, the hub's clock and every
  // device's clock move on by one second, so that the lists' workers
  // heartbeat and keys switch. Real time plays no part: a device the load
  // holds back is late in real time, never in the meeting's, and the wait
  // runs as long as the hosts need for the same turns. False when done()
  // still does not hold after `limit` of the meeting's time, or when a host
  // stops turning or a thread stops sleeping for kPatience of real time,
  // which only a fault (a hang, a spin) reaches.
  bool WaitUntil(std::function<bool()> const& done,
                 std::chrono::seconds limit = kMeetingPatience);
  // The same with the meeting's time standing still: the hosts turn until
  // done() holds, false after `turns` whole turns of every host.
  bool TurnUntil(std::function<bool()> const& done, std::uint64_t turns = kTurnPatience);

  // How much of the meeting's time a wait lets run by default: far more
  // than a sound meeting needs to key, rekey or change leaders, even when
  // what it waits for comes only with the next five-minute key pass.
  static constexpr std::chrono::seconds kMeetingPatience{1800};
  // How many whole turns of every host a wait with the meeting's time
  // standing still allows by default: far more than the few round trips
  // through the hub and the hosts that such a wait waits for.
  static constexpr std::uint64_t kTurnPatience = 2000;
  // How many whole turns every host takes in a second of the meeting's
  // time: enough for the few round trips between a host and its library
  // that a second's work takes; some 20 ms on an idle machine.
  static constexpr std::uint64_t kTurnsPerSecond = 10;

  // The generation that every one of `devices` was last told of
  // (OnKeyRotation) and encrypts its media with, when they all agree on
  // one; 0 otherwise.
  static std::uint32_t AgreedGeneration(std::vector<SystemMeetingParticipant*> const& devices);
  // `leaver` leaves, and the conference's host tells each of `staying`.
  static void Leave(SystemMeetingParticipant& leaver,
                    std::vector<SystemMeetingParticipant*> const& staying);

  MeetingHub hub{0};

 private:
  enum class Turned { kDone, kNotYet, kStuck };
  // Every host takes `turns` whole turns, done() asked before each; kDone
  // as soon as it holds, kStuck when a host has not turned for kPatience.
  Turned turnUntil(std::function<bool()> const& done, std::uint64_t turns);
  // Every host takes one turn that starts after this call; false when one
  // has not for kPatience.
  bool everyHostTurns();
  // Once every host waits between turns and every other thread sleeps,
  // moves the hub's clock and every device's clock on by a second; false
  // when that has not come about within kPatience.
  bool moveOnSettled();

  std::vector<std::unique_ptr<SystemMeetingParticipant>> devices_;
};

}  // namespace jexobase::testing
