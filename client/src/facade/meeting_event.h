#pragma once

#include <string>

#include "facade/jexo_app_event.h"
#include "runtime/shutdown_meeting_map_key.h"

namespace jexobase {

class IJexoMeetingApp;

// A host call about one meeting instance.
class MeetingEvent : public JexoAppEvent {
 public:
  // Once its meeting is left the host may free the meeting's app: nothing
  // of that instance is delivered any more.
  bool ShutdownMeeting(ShutdownMeetingMapKey const& key, bool all) override;
  bool ReleaseMeetingApp(IJexoMeetingApp const* app) override;
  const ShutdownMeetingMapKey* Instance() const override { return &key_; }
  const IJexoMeetingApp* MeetingApp() const override { return app_; }

 protected:
  MeetingEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key);
  // The host app; a clear error when there is none.
  IJexoMeetingApp& app() const;
  ShutdownMeetingMapKey const& key() const { return key_; }
  // Whether the shutdown of `key` (of every instance when `all`) concerns
  // this event's instance.
  bool isShutDownBy(ShutdownMeetingMapKey const& key, bool all) const { return all || key_ == key; }
  // The type, ": " and the instance's short description.
  std::string describe() const;
  // describe(), ": " and `detail`.
  std::string describe(std::string const& detail) const;

 private:
  IJexoMeetingApp* app_;
  ShutdownMeetingMapKey key_;
};

}  // namespace jexobase
