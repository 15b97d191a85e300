#include "facade/meeting_aborted_event.h"

#include <utility>

#include "api/i_jexo_meeting_app.h"

namespace jexobase {

OnMeetingAbortedEvent::OnMeetingAbortedEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                                             std::string reason)
    : MeetingEvent(app, std::move(key)), reason_(std::move(reason)) {}

void OnMeetingAbortedEvent::Pump() { app().OnMeetingAborted(reason_); }

}  // namespace jexobase
