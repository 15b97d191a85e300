#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "runtime/db/busy_time_out.h"

namespace jexobase::testing {

// The busy time-out's clock, moved on a second at each sleep of a wait, so
// that a wait for a file held for good ends after five sleeps at once.
// `at_sleep` sees the count of sleeps so far.
class SteppedBusyClock {
 public:
  // One busy time-out in its sleeps.
  static constexpr int kTimeOutSleeps = 5;

  explicit SteppedBusyClock(std::function<void(int)> at_sleep = nullptr) {
    db::SetBusyWaitClockForTests([this] { return now_; });
    db::SetBusyWaitHookForTests([this, at_sleep = std::move(at_sleep)] {
      now_ += std::chrono::seconds(1);
      const int sleeps = ++sleeps_;
      if (at_sleep) at_sleep(sleeps);
    });
  }
  ~SteppedBusyClock() {
    db::SetBusyWaitHookForTests(nullptr);
    db::SetBusyWaitClockForTests(nullptr);
  }
  SteppedBusyClock(const SteppedBusyClock&) = delete;
  SteppedBusyClock& operator=(const SteppedBusyClock&) = delete;

  int Sleeps() const { return sleeps_.load(); }

 private:
  db::BusyClock::time_point now_ = db::BusyClock::now();
  std::atomic<int> sleeps_{0};
};

}  // namespace jexobase::testing
