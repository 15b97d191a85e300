#include "api/meeting_aborted_event.h"

#include <utility>

#include "api/i_jexo_meeting_app.h"
#include "runtime/host_app_required.h"

namespace jexobase {

MeetingAbortedEvent::MeetingAbortedEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                                         std::string reason)
    : app_(app), key_(std::move(key)), reason_(std::move(reason)) {}

void MeetingAbortedEvent::Pump() {
  hostAppRequired(app_, GetType(), "meeting app").OnMeetingAborted(reason_);
}

std::string MeetingAbortedEvent::Printf() const {
  return GetType() + ": " + key_.meeting_desc.printf_short() + ": " + reason_;
}

}  // namespace jexobase
