#include "facade/participant_rejected_event.h"

#include <utility>

#include "api/i_jexo_meeting_app.h"

namespace jexobase {

OnParticipantRejectedEvent::OnParticipantRejectedEvent(IJexoMeetingApp* app,
                                                       ShutdownMeetingMapKey key,
                                                       MeetingParticipant rejected)
    : MeetingEvent(app, std::move(key)), rejected_(std::move(rejected)) {}

void OnParticipantRejectedEvent::Pump() { app().OnParticipantRejected(rejected_); }

}  // namespace jexobase
