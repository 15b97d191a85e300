#pragma once

#include <string>

#include "api/meeting_participant.h"
#include "facade/meeting_event.h"

namespace jexobase {

// Tells the host that a participant was refused entry to the meeting.
class OnParticipantRejectedEvent : public MeetingEvent {
 public:
  OnParticipantRejectedEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                             MeetingParticipant rejected);
  void Pump() override;
  std::string GetType() const override { return "OnParticipantRejectedEvent"; }
  std::string Printf() const override { return describe(rejected_.printf_short()); }

 private:
  MeetingParticipant rejected_;
};

}  // namespace jexobase
