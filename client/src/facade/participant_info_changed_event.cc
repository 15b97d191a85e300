#include "facade/participant_info_changed_event.h"

#include <utility>

#include "api/i_jexo_meeting_app.h"

namespace jexobase {

OnParticipantInfoChangedEvent::OnParticipantInfoChangedEvent(IJexoMeetingApp* app,
                                                             ShutdownMeetingMapKey key,
                                                             ParticipantInfo info)
    : MeetingEvent(app, std::move(key)), info_(std::move(info)) {}

void OnParticipantInfoChangedEvent::Pump() { app().OnParticipantInfoChanged(info_); }

bool OnParticipantInfoChangedEvent::IsClearable(MeetingDesc const& desc,
                                                MeetingParticipant const& participant) const {
  return key() == ShutdownMeetingMapKey(desc, participant);
}

}  // namespace jexobase
