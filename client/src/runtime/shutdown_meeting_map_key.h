#pragma once

#include <cstddef>
#include <functional>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"

namespace jexobase {

// Names one meeting instance as one local user attends it; the key under
// which a meeting is remembered as shut down.
struct ShutdownMeetingMapKey {
  ShutdownMeetingMapKey(MeetingDesc const& meeting_desc, MeetingParticipant const& participant)
      : meeting_desc(meeting_desc), participant(participant) {}

  MeetingDesc meeting_desc;
  MeetingParticipant participant;

  friend bool operator==(ShutdownMeetingMapKey const& a, ShutdownMeetingMapKey const& b) {
    return a.meeting_desc == b.meeting_desc && a.participant == b.participant;
  }

  // By meeting UUID, then meeting id, then participant. The meeting id must
  // take part: keys whose descriptors differ only in it are unequal, and an
  // order that left them unordered would not be a strict weak ordering (an
  // ordered set would then merge or lose entries).
  friend bool operator<(ShutdownMeetingMapKey const& a, ShutdownMeetingMapKey const& b) {
    if (a.meeting_desc.meeting_uuid != b.meeting_desc.meeting_uuid) {
      return a.meeting_desc.meeting_uuid < b.meeting_desc.meeting_uuid;
    }
    if (a.meeting_desc.meeting_id != b.meeting_desc.meeting_id) {
      return a.meeting_desc.meeting_id < b.meeting_desc.meeting_id;
    }
    return a.participant < b.participant;
  }
};

}  // namespace jexobase

// Reads the meeting UUID (the instance's own id) and the participant's map
// key; the meeting id and the type are left out, which equality still
// compares. Used inside the process only: never stored or sent.
template <>
struct std::hash<jexobase::ShutdownMeetingMapKey> {
  std::size_t operator()(jexobase::ShutdownMeetingMapKey const& key) const noexcept;
};
