#pragma once

#include <memory>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "meeting/outbound_meeting_value.h"

namespace jexobase {

class Context;
class IJexoAppAdapter;
class IJexoMeetingApp;

// Hands each value, in list order, to the adapter's SetMeetingValue; waits
// for nothing and never passes the time-out on. An adapter error ends the
// list: the values before it have been handed over.
void HandMeetingValuesToHost(IJexoAppAdapter& ja, IJexoMeetingApp* app,
                             const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const MeetingParticipant& me,
                             const std::vector<OutboundMeetingValue>& values);

}  // namespace jexobase
