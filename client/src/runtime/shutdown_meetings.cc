#include "runtime/shutdown_meetings.h"

#include <atomic>

#include "core/clock.h"

namespace jexobase {
namespace {
std::atomic<IClock*> g_calls_elsewhere_clock{nullptr};
}  // namespace

void ShutdownMeetings::ShutdownMeeting(MeetingDesc const& meeting_desc,
                                       MeetingParticipant const& participant, MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  if (owners_.Owns(key, owner)) meetings_.insert(key);
}

void ShutdownMeetings::JoinMeeting(MeetingDesc const& meeting_desc,
                                   MeetingParticipant const& participant, MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  const MeetingOwner replaced = owners_.Joined(key, owner);
  meetings_.erase(key);
  const auto life = lives_.find(key);
  if (life == lives_.end()) return;
  if (!replaced.IsWholeInstance() && replaced != owner) superseded_[replaced] = life->second;
  lives_.erase(life);
}

ShutdownMeetings::LifeGate ShutdownMeetings::EndMeeting(MeetingDesc const& meeting_desc,
                                                        MeetingParticipant const& participant,
                                                        MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  if (!owners_.Owns(key, owner)) return endSupersededLocked(owner, true);
  owners_.Ended(key);
  meetings_.erase(key);
  const auto life = lives_.find(key);
  if (life == lives_.end()) return nullptr;
  LifeGate ended = std::move(life->second);
  lives_.erase(life);
  ended->End();
  return ended;
}

ShutdownMeetings::LifeGate ShutdownMeetings::ReleaseMeeting(MeetingDesc const& meeting_desc,
                                                            MeetingParticipant const& participant,
                                                            MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  if (!owners_.Owns(key, owner)) return endSupersededLocked(owner, false);
  meetings_.insert(key);
  LifeGate& life = lifeLocked(key);
  life->End();
  return life;
}

ShutdownMeetings::LifeGate ShutdownMeetings::endSupersededLocked(MeetingOwner owner, bool forget) {
  const auto life = superseded_.find(owner);
  if (life == superseded_.end()) return nullptr;
  LifeGate ended = life->second;
  if (forget) superseded_.erase(life);
  ended->End();
  return ended;
}

ShutdownMeetings::LifeGate ShutdownMeetings::Life(MeetingDesc const& meeting_desc,
                                                  MeetingParticipant const& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  if (!owners_.IsJoined(key) && meetings_.count(key) == 0) return std::make_shared<HostGate>();
  return lifeLocked(key);
}

ShutdownMeetings::LifeGate ShutdownMeetings::LifeOf(MeetingDesc const& meeting_desc,
                                                    MeetingParticipant const& participant,
                                                    MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  if (owners_.Owns(key, owner)) {
    const auto life = lives_.find(key);
    return life == lives_.end() ? nullptr : life->second;
  }
  const auto life = superseded_.find(owner);
  return life == superseded_.end() ? nullptr : life->second;
}

ShutdownMeetings::LifeGate& ShutdownMeetings::lifeLocked(ShutdownMeetingMapKey const& key) {
  LifeGate& life = lives_[key];
  if (!life) life = std::make_shared<HostGate>();
  return life;
}

bool ShutdownMeetings::Owns(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                            MeetingOwner owner) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owners_.Owns(ShutdownMeetingMapKey(meeting_desc, participant), owner);
}

bool ShutdownMeetings::IsMeetingShutdown(MeetingDesc const& meeting_desc,
                                         MeetingParticipant const& participant) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every task of a meeting asks; while none was left, no key is built.
  if (meetings_.empty()) return false;
  return meetings_.count(ShutdownMeetingMapKey(meeting_desc, participant)) != 0;
}

std::size_t ShutdownMeetings::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return meetings_.size();
}

std::size_t ShutdownMeetings::LifeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lives_.size() + superseded_.size();
}

bool ShutdownMeetings::AwaitCallsElsewhere(LifeGate const& ended) {
  if (!ended) return true;
  // An ended gate answers the life it ended, and opens no later one.
  IClock* const chosen = g_calls_elsewhere_clock.load();
  return ended->AwaitCallsElsewhere(ended->End(), chosen != nullptr ? *chosen : *g_systemClock,
                                    HostGate::kCloseWait);
}

void ShutdownMeetings::SetCallsElsewhereClockForTests(IClock* clock) {
  g_calls_elsewhere_clock = clock;
}

}  // namespace jexobase
