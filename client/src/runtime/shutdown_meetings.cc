#include "runtime/shutdown_meetings.h"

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

void ShutdownMeetings::EndMeeting(MeetingDesc const& meeting_desc,
                                  MeetingParticipant const& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  meetings_.erase(key);
  const auto life = lives_.find(key);
  if (life == lives_.end()) return;
  *life->second = true;
  lives_.erase(life);
}

void ShutdownMeetings::ReleaseMeeting(MeetingDesc const& meeting_desc,
                                      MeetingParticipant const& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  meetings_.insert(key);
  *lifeLocked(key) = true;
}

ShutdownMeetings::LeftFlag ShutdownMeetings::Life(MeetingDesc const& meeting_desc,
                                                  MeetingParticipant const& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  return lifeLocked(ShutdownMeetingMapKey(meeting_desc, participant));
}

std::shared_ptr<std::atomic<bool>>& ShutdownMeetings::lifeLocked(ShutdownMeetingMapKey const& key) {
  std::shared_ptr<std::atomic<bool>>& life = lives_[key];
  if (!life) life = std::make_shared<std::atomic<bool>>(false);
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

}  // namespace jexobase
