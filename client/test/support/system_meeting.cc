#include "support/system_meeting.h"

#include <thread>
#include <utility>

#include "api/participant_left_reason.h"
#include "support/thread_states.h"

namespace jexobase::testing {

SystemMeeting::~SystemMeeting() {
  while (!devices_.empty()) devices_.pop_back();
}

SystemMeetingParticipant& SystemMeeting::Add(UserID uid) {
  devices_.push_back(
      std::make_unique<SystemMeetingParticipant>(hub, devices_.size(), std::move(uid)));
  return *devices_.back();
}

bool SystemMeeting::WaitUntil(std::function<bool()> const& done, std::chrono::milliseconds limit,
                              std::chrono::milliseconds pace) {
  auto const give_up = std::chrono::steady_clock::now() + limit;
  auto next_tick = std::chrono::steady_clock::now() + pace;
  while (!done()) {
    auto const now = std::chrono::steady_clock::now();
    if (now >= give_up) return false;
    if (now >= next_tick) {
      // The meeting's time moves on only once every thread has done what
      // the last second woke it for: a device the load holds back is late
      // in real time, never in the meeting's, so a host's lag cannot add up
      // to seconds of meeting time that its peers' keys ran out in.
      if (!WaitUntilOtherThreadsAsleep(give_up)) return done();
      hub.clock.Advance(std::chrono::seconds(1));
      for (auto& device : devices_) device->clock().Advance(std::chrono::seconds(1));
      next_tick = std::chrono::steady_clock::now() + pace;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::uint32_t SystemMeeting::AgreedGeneration(
    std::vector<SystemMeetingParticipant*> const& devices) {
  std::uint32_t generation = 0;
  for (SystemMeetingParticipant* device : devices) {
    auto const told = device->rotations();
    if (told.empty() || told.back() != device->media().GetEncryptGeneration()) return 0;
    if (generation != 0 && told.back() != generation) return 0;
    generation = told.back();
  }
  return generation;
}

void SystemMeeting::Leave(SystemMeetingParticipant& leaver,
                          std::vector<SystemMeetingParticipant*> const& staying) {
  leaver.Call([](IMeeting& m) { m.Leave(); });
  for (SystemMeetingParticipant* device : staying) {
    device->Call(
        [&](IMeeting& m) { m.OnParticipantLeave(leaver.me(), ParticipantLeftReason_Left); });
  }
}

}  // namespace jexobase::testing
