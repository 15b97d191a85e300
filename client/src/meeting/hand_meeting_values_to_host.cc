#include "meeting/hand_meeting_values_to_host.h"

#include "runtime/i_jexo_app_adapter.h"

namespace jexobase {

void HandMeetingValuesToHost(IJexoAppAdapter& ja, IJexoMeetingApp* app,
                             const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const MeetingParticipant& me,
                             const std::vector<OutboundMeetingValue>& values) {
  for (const auto& value : values) {
    ja.SetMeetingValue(ctx, app, desc, me, value.get_key(), value.get_value(),
                       value.get_old_value());
  }
}

}  // namespace jexobase
