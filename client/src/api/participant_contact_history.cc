#include "api/participant_contact_history.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/enum_names.h"
#include "core/time_format.h"

namespace jexobase {
namespace {

constexpr std::array<std::string_view, 5> kContactHistoryStatusNames = {
    "<pending>",
    "<no identity>",
    "<unknown contact>",
    "<known contact, new device>",
    "<known contact and device>",
};

// The time of day (with milliseconds) of a millisecond time stamp. The
// formatter counts from a finer unit; times too far out for it are clamped
// rather than overflowing.
std::string formatMilliseconds(int64_t ms) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
  const int64_t clamped = ms > kLimit ? kLimit : ms < -kLimit ? -kLimit : ms;
  return formatTimePointMs(MicrosecondTimePoint(std::chrono::microseconds(clamped * 1000)));
}

}  // namespace

// Declared in util/public_type_names.h for the rest of the library.
std::string to_string(ContactHistoryStatus const& value) {
  return NameOr<std::int32_t>(value, kContactHistoryStatusNames, "<unknown status ");
}

std::string ParticipantContactHistory::printf() const {
  return "ParticipantContactHistory: history_status: " + to_string(history_status) +
         " ctime: " + formatMilliseconds(ctime) + " mtime: " + formatMilliseconds(mtime) +
         " meeting_count: " + std::to_string(meeting_count);
}

}  // namespace jexobase
