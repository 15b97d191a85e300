#include "support/scoped_system_clock.h"

#include <chrono>

namespace jexobase::testing {

ScopedSystemClock::ScopedSystemClock()
    : clock_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count()),
      saved_(g_systemClock) {
  g_systemClock = &clock_;
}

ScopedSystemClock::~ScopedSystemClock() { g_systemClock = saved_; }

}  // namespace jexobase::testing
