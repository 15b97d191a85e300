#include "support/deadline_recording_clock.h"

#include <algorithm>

namespace jexobase::testing {

std::int64_t DeadlineRecordingClock::LastDeadline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deadlines_.empty() ? 0 : deadlines_.back();
}

bool DeadlineRecordingClock::AwaitWaitEndingAt(std::int64_t utc_deadline,
                                               std::chrono::nanoseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return begun_.wait_for(lock, limit, [&] {
    return std::find(deadlines_.begin(), deadlines_.end(), utc_deadline) != deadlines_.end();
  });
}

void DeadlineRecordingClock::WaitBegins(std::int64_t utc_deadline) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadlines_.push_back(utc_deadline);
  }
  begun_.notify_all();
}

}  // namespace jexobase::testing
