#pragma once

#include <string>

#include "facade/meeting_event.h"

namespace jexobase {

// Tells the host that the meeting was locked or unlocked.
class OnMeetingLockChangedEvent : public MeetingEvent {
 public:
  OnMeetingLockChangedEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key, bool locked);
  void Pump() override;
  std::string GetType() const override { return "OnMeetingLockChangedEvent"; }
  std::string Printf() const override { return describe(); }

 private:
  bool locked_;
};

}  // namespace jexobase
