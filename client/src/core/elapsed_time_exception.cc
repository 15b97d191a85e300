#include "core/elapsed_time_exception.h"

#include <string>

namespace jexobase {
namespace {

// Milliseconds with six decimals, e.g. "1500.000000".
std::string Millis(std::chrono::nanoseconds d) {
  return std::to_string(static_cast<double>(d.count()) / 1000000.0);
}

std::string ElapsedMessage(std::chrono::nanoseconds remote, std::chrono::nanoseconds perceived,
                           std::chrono::nanoseconds max) {
  return "monotonic duration diff is larger than max_elapsed_time_diff (" + Millis(max) +
         "ms). remote_elapsed_duration=" + Millis(remote) +
         "ms; perceived_elapsed_duration=" + Millis(perceived) + "ms";
}

}  // namespace

ElapsedTimeException::ElapsedTimeException(std::chrono::nanoseconds remote_elapsed_duration,
                                           std::chrono::nanoseconds perceived_elapsed_duration,
                                           std::chrono::nanoseconds max_elapsed_time_diff)
    : WithOwnCopy(1,
                  ElapsedMessage(remote_elapsed_duration, perceived_elapsed_duration,
                                 max_elapsed_time_diff),
                  EXT_CODE_ELAPSED_TIME),
      remote_(remote_elapsed_duration),
      perceived_(perceived_elapsed_duration),
      max_(max_elapsed_time_diff) {}

ElapsedTimeException::~ElapsedTimeException() = default;

}  // namespace jexobase
