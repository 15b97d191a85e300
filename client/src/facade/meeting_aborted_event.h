#pragma once

#include <string>

#include "facade/meeting_event.h"

namespace jexobase {

// Tells the host that a meeting instance cannot continue, and why.
class OnMeetingAbortedEvent : public MeetingEvent {
 public:
  OnMeetingAbortedEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key, std::string reason);
  void Pump() override;
  std::string GetType() const override { return "OnMeetingAbortedEvent"; }
  std::string Printf() const override { return describe(); }

 private:
  std::string reason_;
};

}  // namespace jexobase
