#include "meeting/departure_box_check.h"

#include <string>

#include "core/check_report.h"

namespace jexobase {
namespace {

#ifdef JEXOBASE_DEPARTURE_BOX_CHECK
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

}  // namespace

void DepartureBoxCheck::Heard(const MeetingParticipant::MapKey& who,
                              std::uint32_t newest_generation) {
  if (!kEnabled) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The first report counts: a key made after it is already too late.
  heard_.try_emplace(who, newest_generation);
}

void DepartureBoxCheck::Joined(const MeetingParticipant::MapKey& who) {
  if (!kEnabled) return;
  std::lock_guard<std::mutex> lock(mutex_);
  heard_.erase(who);
}

void DepartureBoxCheck::Sealing(const MeetingParticipant::MapKey& who,
                                std::uint32_t generation) const {
  if (!kEnabled) return;
  std::uint32_t newest_at_report = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto heard = heard_.find(who);
    if (heard == heard_.end() || generation <= heard->second) return;
    newest_at_report = heard->second;
  }
  ReportFailedCheck("a departed participant was boxed a later key: " + who.printf_short() +
                    " boxed generation " + std::to_string(generation) +
                    ", reported gone when the newest was " + std::to_string(newest_at_report));
}

}  // namespace jexobase
