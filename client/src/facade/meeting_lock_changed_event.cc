#include "facade/meeting_lock_changed_event.h"

#include <utility>

#include "api/i_jexo_meeting_app.h"

namespace jexobase {

OnMeetingLockChangedEvent::OnMeetingLockChangedEvent(IJexoMeetingApp* app,
                                                     ShutdownMeetingMapKey key, bool locked)
    : MeetingEvent(app, std::move(key)), locked_(locked) {}

void OnMeetingLockChangedEvent::Pump() { app().OnMeetingLockChanged(locked_); }

}  // namespace jexobase
