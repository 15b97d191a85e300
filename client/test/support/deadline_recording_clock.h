#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "support/manual_clock.h"

namespace jexobase::testing {

// A manual clock that knows the civil deadline of every timed wait under way
// on it, so that a test sees which due time a waiting thread is armed with,
// and moves the clock only once the wait it means to end is under way: a
// move made while a worker is still turning its deadline into a wait (or
// before the worker waits again after a wait that ended early) would be a
// move that wait never sees.
class DeadlineRecordingClock : public ManualClock {
 public:
  using ManualClock::ManualClock;

  // The deadline of the latest wait begun; 0 before any.
  std::int64_t LastDeadline() const;
  // Moves the clock by `by` once a timed wait ending `left` from now is
  // under way; false, the clock unmoved, when none is within `limit` of
  // real time.
  bool AdvanceOnceWaiting(std::chrono::nanoseconds left, std::chrono::nanoseconds by,
                          std::chrono::nanoseconds limit);

 private:
  void WaitBegins(std::int64_t utc_deadline) override;
  void WaitEnds(std::int64_t utc_deadline) override;

  mutable std::mutex mutex_;
  std::condition_variable begun_;
  std::int64_t last_deadline_ = 0;
  // One entry per wait under way: what a long run leaves here is what it
  // still waits for.
  std::multiset<std::int64_t> under_way_;
};

}  // namespace jexobase::testing
