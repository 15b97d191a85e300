#include "facade/meeting_event.h"

#include <utility>

#include "api/i_jexo_meeting_app.h"
#include "runtime/host_app_required.h"

namespace jexobase {

MeetingEvent::MeetingEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key)
    : app_(app), key_(std::move(key)) {}

IJexoMeetingApp& MeetingEvent::app() const {
  return hostAppRequired(app_, GetType(), "meeting app");
}

bool MeetingEvent::ShutdownMeeting(ShutdownMeetingMapKey const& key, bool all) {
  return !all && key_ == key;
}

bool MeetingEvent::ReleaseMeetingApp(IJexoMeetingApp const* app) {
  // Stopped as its own instance's shutdown stops it, so that a read wakes
  // its waiter.
  return app_ == app && ShutdownMeeting(key_, false);
}

std::string MeetingEvent::describe() const {
  return GetType() + ": " + key_.meeting_desc.printf_short();
}

std::string MeetingEvent::describe(std::string const& detail) const {
  return describe() + ": " + detail;
}

}  // namespace jexobase
