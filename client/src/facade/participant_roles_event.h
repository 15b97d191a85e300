#pragma once

#include <string>

#include "api/meeting_participant.h"
#include "api/participant_roles.h"
#include "facade/meeting_event.h"
#include "facade/pending_host_answer.h"

namespace jexobase {

// A worker's question for a participant's roles. The host's answer, or what
// the host threw, goes to the waiter; the shutdown of its instance stops it.
class GetParticipantRolesEvent : public MeetingEvent {
 public:
  GetParticipantRolesEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                           MeetingParticipant participant);
  void Pump() override;
  bool ShutdownMeeting(const ShutdownMeetingMapKey& key, bool all) override;
  std::string GetType() const override { return "GetParticipantRolesEvent"; }
  std::string Printf() const override { return describe(participant_.printf_short()); }

  PendingHostAnswer<ParticipantRoles>& answer() { return answer_; }

 private:
  PendingHostAnswer<ParticipantRoles> answer_;
  MeetingParticipant participant_;
};

}  // namespace jexobase
