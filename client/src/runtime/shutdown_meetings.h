#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "runtime/shutdown_meeting_map_key.h"

namespace jexobase {

// The meeting instances the library has left: tasks of these meetings no
// longer reach the host. Safe from any thread.
class ShutdownMeetings {
 public:
  // Whether one life of a meeting instance was left; set once, never reset.
  using LeftFlag = std::shared_ptr<const std::atomic<bool>>;

  // Remembers the meeting as shut down; no change when it already is.
  void ShutdownMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant);
  // Forgets the meeting again (it was joined anew); no change when absent.
  // The next life gets a new flag.
  void JoinMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant);
  // The meeting's leave is done: sets the flag of its life, which stays
  // with those that hold it, and forgets the meeting.
  void EndMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant);
  // The host let go of the meeting while its threads may still run: marks
  // it shut down and sets the flag of its life, both kept (tasks made from
  // now on get the set flag) until EndMeeting.
  void ReleaseMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant);
  // The flag of the meeting's present life, for a task to keep: it still
  // tells the task its meeting was left once the set has forgotten it.
  LeftFlag Life(MeetingDesc const& meeting_desc, MeetingParticipant const& participant);
  bool IsMeetingShutdown(MeetingDesc const& meeting_desc,
                         MeetingParticipant const& participant) const;
  std::size_t Size() const;

 private:
  // The flag of the instance's present life, made when it has none yet;
  // mutex_ held.
  std::shared_ptr<std::atomic<bool>>& lifeLocked(ShutdownMeetingMapKey const& key);

  mutable std::mutex mutex_;
  std::set<ShutdownMeetingMapKey> meetings_;
  // The flags handed out, one per instance, until it is forgotten.
  std::map<ShutdownMeetingMapKey, std::shared_ptr<std::atomic<bool>>> lives_;
};

}  // namespace jexobase
