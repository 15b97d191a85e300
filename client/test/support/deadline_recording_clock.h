#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "support/manual_clock.h"

namespace jexobase::testing {

// A manual clock that keeps the civil deadline of every timed wait begun on
// it, so that a test sees which due time a waiting thread is armed with, and
// moves the clock only once the wait it means to end has begun: a move made
// while a worker is still turning its deadline into a wait would be a move
// that wait never sees.
class DeadlineRecordingClock : public ManualClock {
 public:
  using ManualClock::ManualClock;

  // The deadline of the latest wait begun; 0 before any.
  std::int64_t LastDeadline() const;
  // Waits, in real time up to `limit`, until a timed wait ending at
  // `utc_deadline` has begun; whether one has.
  bool AwaitWaitEndingAt(std::int64_t utc_deadline, std::chrono::nanoseconds limit);

 private:
  void WaitBegins(std::int64_t utc_deadline) override;

  mutable std::mutex mutex_;
  std::condition_variable begun_;
  std::vector<std::int64_t> deadlines_;
};

}  // namespace jexobase::testing
