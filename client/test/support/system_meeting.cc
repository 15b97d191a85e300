#include "support/system_meeting.h"

#include <gtest/gtest.h>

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

bool SystemMeeting::WaitUntil(std::function<bool()> const& done, std::chrono::seconds limit) {
  for (std::chrono::seconds ran{0};; ran += std::chrono::seconds(1)) {
    switch (turnUntil(done, kTurnsPerSecond)) {
      case Turned::kDone:
        return true;
      case Turned::kStuck:
        return false;
      case Turned::kNotYet:
        break;
    }
    if (ran >= limit) return false;
    if (!moveOnSettled()) return false;
  }
}

bool SystemMeeting::moveOnSettled() {
  // The meeting's time moves on only once every thread has done what the
  // last second and the hosts' turns woke it for, so that a host's lag
  // cannot add up to seconds of meeting time that its peers' keys ran out
  // in. The hosts wait between turns meanwhile: a host loop that naps and
  // turns every millisecond is, on a loaded machine, seldom asleep at the
  // same moment as the others.
  auto const give_up = std::chrono::steady_clock::now() + kPatience;
  std::size_t paused = 0;
  while (paused < devices_.size() && devices_[paused]->loop().Pause(give_up)) ++paused;
  bool const settled = paused == devices_.size() && WaitUntilOtherThreadsAsleep(give_up);
  if (settled) {
    hub.clock.Advance(std::chrono::seconds(1));
    for (auto& device : devices_) device->clock().Advance(std::chrono::seconds(1));
  }
  for (std::size_t i = 0; i < paused; ++i) devices_[i]->loop().Resume();
  if (!settled) {
    ADD_FAILURE() << "the hosts and the library did not settle in " << kPatience.count()
                  << " s of real time";
  }
  return settled;
}

bool SystemMeeting::TurnUntil(std::function<bool()> const& done, std::uint64_t turns) {
  return turnUntil(done, turns) == Turned::kDone;
}

SystemMeeting::Turned SystemMeeting::turnUntil(std::function<bool()> const& done,
                                               std::uint64_t turns) {
  for (std::uint64_t turn = 0; turn < turns; ++turn) {
    if (done()) return Turned::kDone;
    if (!everyHostTurns()) return Turned::kStuck;
  }
  return done() ? Turned::kDone : Turned::kNotYet;
}

bool SystemMeeting::everyHostTurns() {
  // The turn under way may have begun before what the caller just did: the
  // one after it is whole.
  std::vector<std::uint64_t> whole;
  for (auto const& device : devices_) whole.push_back(device->loop().turns() + 2);
  auto const give_up = std::chrono::steady_clock::now() + kPatience;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (!devices_[i]->loop().WaitForTurns(whole[i], give_up)) {
      ADD_FAILURE() << devices_[i]->loop().name() << " took no turn for " << kPatience.count()
                    << " s of real time";
      return false;
    }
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
