#include "facade/participant_roles_event.h"

#include <utility>

#include "api/i_jexo_meeting_app.h"

namespace jexobase {

GetParticipantRolesEvent::GetParticipantRolesEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                                                   MeetingParticipant participant)
    : MeetingEvent(app, std::move(key)), participant_(std::move(participant)) {}

void GetParticipantRolesEvent::Pump() {
  answer_.AnswerFrom([this] { return app().GetParticipantRoles(participant_); });
}

bool GetParticipantRolesEvent::ShutdownMeeting(const ShutdownMeetingMapKey& key, bool all) {
  if (!isShutDownBy(key, all)) return false;
  answer_.Stop("GetParticipantRoles");
  return true;
}

}  // namespace jexobase
