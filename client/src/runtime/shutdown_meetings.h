#pragma once

#include <cstddef>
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
  // Remembers the meeting as shut down; no change when it already is.
  void ShutdownMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant);
  // Forgets the meeting again (it was joined anew); no change when absent.
  void JoinMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant);
  bool IsMeetingShutdown(MeetingDesc const& meeting_desc,
                         MeetingParticipant const& participant) const;
  std::size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::set<ShutdownMeetingMapKey> meetings_;
};

}  // namespace jexobase
