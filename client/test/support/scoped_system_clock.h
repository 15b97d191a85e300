#pragma once

#include <optional>

#include "core/clock.h"
#include "support/manual_clock.h"

namespace jexobase::testing {

// Puts the library's own clock (g_systemClock, which the time limits of its
// waits for the host run on) on a test's clock for as long as it lives, and
// puts the previous one back when it ends. Made before any host, so that it
// outlives every library thread that waits on it.
class ScopedSystemClock {
 public:
  // A ManualClock of its own, so that no limit runs out unless the test moves
  // it. It starts at the real time, which the fakes stamp what they make with.
  ScopedSystemClock();
  // The test's `clock`, not owned; it outlives this.
  explicit ScopedSystemClock(IClock& clock);
  ~ScopedSystemClock();
  ScopedSystemClock(const ScopedSystemClock&) = delete;
  ScopedSystemClock& operator=(const ScopedSystemClock&) = delete;

  // The clock of its own; only for the first form.
  ManualClock& clock() { return owned_.value(); }

 private:
  std::optional<ManualClock> owned_;
  IClock* const saved_;
};

}  // namespace jexobase::testing
