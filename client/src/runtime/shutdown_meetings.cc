#include "runtime/shutdown_meetings.h"

#include "core/clock.h"

namespace jexobase {

void ShutdownMeetings::ShutdownMeeting(MeetingDesc const& meeting_desc,
                                       MeetingParticipant const& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  meetings_.emplace(meeting_desc, participant);
}

void ShutdownMeetings::JoinMeeting(MeetingDesc const& meeting_desc,
                                   MeetingParticipant const& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  meetings_.erase(key);
  lives_.erase(key);
}

ShutdownMeetings::LifeGate ShutdownMeetings::EndMeeting(MeetingDesc const& meeting_desc,
                                                        MeetingParticipant const& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  meetings_.erase(key);
  const auto life = lives_.find(key);
  if (life == lives_.end()) return nullptr;
  LifeGate ended = std::move(life->second);
  lives_.erase(life);
  ended->End();
  return ended;
}

ShutdownMeetings::LifeGate ShutdownMeetings::ReleaseMeeting(MeetingDesc const& meeting_desc,
                                                            MeetingParticipant const& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  meetings_.insert(key);
  LifeGate& life = lifeLocked(key);
  life->End();
  return life;
}

ShutdownMeetings::LifeGate ShutdownMeetings::Life(MeetingDesc const& meeting_desc,
                                                  MeetingParticipant const& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  return lifeLocked(ShutdownMeetingMapKey(meeting_desc, participant));
}

ShutdownMeetings::LifeGate& ShutdownMeetings::lifeLocked(ShutdownMeetingMapKey const& key) {
  LifeGate& life = lives_[key];
  if (!life) life = std::make_shared<HostGate>();
  return life;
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
  return lives_.size();
}

bool ShutdownMeetings::AwaitCallsElsewhere(LifeGate const& ended) {
  if (!ended) return true;
  // An ended gate answers the life it ended, and opens no later one.
  return ended->AwaitCallsElsewhere(ended->End(), *g_systemClock, HostGate::kCloseWait);
}

}  // namespace jexobase
