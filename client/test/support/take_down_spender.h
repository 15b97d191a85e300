#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/manual_clock.h"

namespace jexobase::testing {

// Plays the time an owner's take-down waits through, on a clock that
// otherwise moves only when the test moves it: while it lives, a timed wait
// under way on `clock` is passed by a whole take-down budget, so that an
// Uninit waiting for what the host's other threads hold ends where its
// budget does. For the span of that Uninit only: every other wait on the
// clock is passed too.
class TakeDownSpender {
 public:
  explicit TakeDownSpender(ManualClock& clock);
  // The same, once the clock made `first_moves`, one as each of the first
  // waits is under way: forward, or back when negative (a host's clock set
  // back).
  TakeDownSpender(ManualClock& clock, std::vector<std::chrono::nanoseconds> first_moves);
  ~TakeDownSpender();
  TakeDownSpender(const TakeDownSpender&) = delete;
  TakeDownSpender& operator=(const TakeDownSpender&) = delete;

  // How far it has moved the clock forward while the thread that made it
  // (the one taking down) waited on the clock: the take-down's waiting, its
  // steps back left out.
  std::chrono::nanoseconds moved_forward() const { return moved_forward_.load(); }

 private:
  ManualClock& clock_;
  std::atomic<bool> done_{false};
  std::atomic<std::chrono::nanoseconds> moved_forward_{std::chrono::nanoseconds(0)};
  std::thread spender_;
};

}  // namespace jexobase::testing
