#include "meeting/meeting_worker_probe.h"

#include <algorithm>
#include <atomic>

#include "core/protocol_constants.h"
#include "meeting/meeting.h"
#include "support/logged_messages.h"
#include "support/meeting_hub.h"

namespace jexobase::testing {

std::vector<std::string> MeetingLines(const HubParticipant& p, const std::string& function) {
  return LoggedLevelsAndMessages(p.user.logger, "Meeting", function);
}

std::size_t CountMeetingLines(const HubParticipant& p, const std::string& function,
                              const std::string& part) {
  const auto lines = MeetingLines(p, function);
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& line) {
    return line.find(part) != std::string::npos;
  }));
}

bool DrainMeetingWorker(MeetingHub& hub, HubParticipant& p) {
  static std::atomic<int> barrier{0};
  const std::string key = kMeetingValueLinkKeyPrefix + "barrier" + std::to_string(++barrier);
  p.meeting->OnMeetingValueChanged(p.main, key, {});
  return hub.PumpUntil([&] {
    return CountMeetingLines(p, "handleMeetingValueChanged", "D ignoring key: " + key) > 0;
  });
}

}  // namespace jexobase::testing
