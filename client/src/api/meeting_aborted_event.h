#pragma once

#include <string>

#include "api/jexo_app_event.h"
#include "api/shutdown_meeting_map_key.h"

namespace jexobase {

class IJexoMeetingApp;

// Tells the host that a meeting instance cannot continue, and why.
class MeetingAbortedEvent : public JexoAppEvent {
 public:
  MeetingAbortedEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key, std::string reason);
  void Pump() override;
  std::string GetType() const override { return "MeetingAbortedEvent"; }
  std::string Printf() const override;

 private:
  IJexoMeetingApp* app_;
  ShutdownMeetingMapKey key_;
  std::string reason_;
};

}  // namespace jexobase
