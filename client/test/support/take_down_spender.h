#pragma once

#include <atomic>
#include <thread>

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
  ~TakeDownSpender();
  TakeDownSpender(const TakeDownSpender&) = delete;
  TakeDownSpender& operator=(const TakeDownSpender&) = delete;

 private:
  ManualClock& clock_;
  std::atomic<bool> done_{false};
  std::thread spender_;
};

}  // namespace jexobase::testing
