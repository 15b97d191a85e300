#pragma once

#include "core/clock.h"
#include "support/manual_clock.h"

namespace jexobase::testing {

// Puts the library's own clock (g_systemClock, which the time limits of its
// waits for the host run on) on a ManualClock for as long as it lives, so
// that no such limit runs out unless the test moves the clock. It starts at
// the real time, which the fakes stamp what they make with. Made before any
// host, so that it outlives every library thread that waits on it.
class ScopedSystemClock {
 public:
  ScopedSystemClock();
  ~ScopedSystemClock();
  ScopedSystemClock(const ScopedSystemClock&) = delete;
  ScopedSystemClock& operator=(const ScopedSystemClock&) = delete;

  ManualClock& clock() { return clock_; }

 private:
  ManualClock clock_;
  IClock* const saved_;
};

}  // namespace jexobase::testing
