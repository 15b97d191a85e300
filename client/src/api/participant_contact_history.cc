#include "api/participant_contact_history.h"

#include <chrono>
#include <limits>

#include "core/enum_names.h"
#include "core/time_format.h"

namespace jexobase {
namespace {

// The time of day (with milliseconds) of a millisecond time stamp. The
// formatter counts from a finer unit; times too far out for it are clamped
// rather than overflowing.
std::string formatMilliseconds(int64_t ms) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
  const int64_t clamped = ms > kLimit ? kLimit : ms < -kLimit ? -kLimit : ms;
  return formatTimePointMs(MicrosecondTimePoint(std::chrono::microseconds(clamped * 1000)));
}

}  // namespace

std::string ParticipantContactHistory::printf() const {
  return "ParticipantContactHistory: history_status: " + to_string(history_status) +
         " ctime: " + formatMilliseconds(ctime) + " mtime: " + formatMilliseconds(mtime) +
         " meeting_count: " + std::to_string(meeting_count);
}

}  // namespace jexobase
