#include "meeting/elapsed_time_checker.h"

#include <stdexcept>

namespace jexobase {

ElapsedTimeChecker::ElapsedTimeChecker(IClock* clock,
                                       std::chrono::nanoseconds max_elapsed_time_diff)
    : clock_(clock), max_elapsed_time_diff_(max_elapsed_time_diff) {}

void ElapsedTimeChecker::Reset() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void ElapsedTimeChecker::SetOrCheckTimestamps(std::int64_t) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase
