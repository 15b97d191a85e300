#pragma once

#include <string>

#include "api/meeting_event.h"

namespace jexobase {

// Tells the host that a meeting instance cannot continue, and why.
class MeetingAbortedEvent : public MeetingEvent {
 public:
  MeetingAbortedEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key, std::string reason);
  void Pump() override;
  std::string GetType() const override { return "MeetingAbortedEvent"; }
  std::string Printf() const override { return describe(reason_); }

 private:
  std::string reason_;
};

}  // namespace jexobase
