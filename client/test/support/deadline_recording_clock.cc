#include "support/deadline_recording_clock.h"

namespace jexobase::testing {

std::int64_t DeadlineRecordingClock::LastDeadline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_deadline_;
}

bool DeadlineRecordingClock::AdvanceOnceWaiting(std::chrono::nanoseconds left,
                                                std::chrono::nanoseconds by,
                                                std::chrono::nanoseconds limit) {
  std::int64_t const utc_deadline = UTCnow() + left.count();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!begun_.wait_for(lock, limit, [&] { return under_way_.count(utc_deadline) > 0; })) {
      return false;
    }
  }
  Advance(by);
  return true;
}

void DeadlineRecordingClock::WaitBegins(std::int64_t utc_deadline) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_deadline_ = utc_deadline;
    under_way_.insert(utc_deadline);
  }
  begun_.notify_all();
}

void DeadlineRecordingClock::WaitEnds(std::int64_t utc_deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  under_way_.erase(under_way_.find(utc_deadline));
}

}  // namespace jexobase::testing
