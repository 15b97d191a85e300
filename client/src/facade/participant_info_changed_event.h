#pragma once

#include <string>

#include "api/participant_info.h"
#include "facade/meeting_event.h"

namespace jexobase {

// Hands the host a change of a meeting's participant list. Such an event
// may be cleared from the queue once the host has fetched the whole list
// itself, since the list it got already holds the change.
class OnParticipantInfoChangedEvent : public MeetingEvent {
 public:
  OnParticipantInfoChangedEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                                ParticipantInfo info);
  void Pump() override;
  std::string GetType() const override { return "OnParticipantInfoChangedEvent"; }
  std::string Printf() const override { return describe(); }
  // Whether the event belongs to the instance of `desc` and `participant`.
  bool IsClearable(MeetingDesc const& desc, MeetingParticipant const& participant) const;

 private:
  ParticipantInfo info_;
};

}  // namespace jexobase
