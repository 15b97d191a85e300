#include "runtime/shutdown_meetings.h"

#include "core/clock.h"

namespace jexobase {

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
  return lifeLocked(ShutdownMeetingMapKey(meeting_desc, participant));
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
  return lives_.size();
}

std::size_t ShutdownMeetings::OwnerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owners_.Size() + superseded_.size();
}

bool ShutdownMeetings::AwaitCallsElsewhere(LifeGate const& ended) {
  if (!ended) return true;
  // An ended gate answers the life it ended, and opens no later one.
  return ended->AwaitCallsElsewhere(ended->End(), *g_systemClock, HostGate::kCloseWait);
}

}  // namespace jexobase
