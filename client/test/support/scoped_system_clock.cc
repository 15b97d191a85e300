#include "support/scoped_system_clock.h"

#include <chrono>
#include <cstdint>
#include <utility>

namespace jexobase::testing {

namespace {

std::int64_t RealTimeNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ScopedSystemClock::ScopedSystemClock()
    : owned_(std::in_place, RealTimeNow()), saved_(std::exchange(g_systemClock, &*owned_)) {}

ScopedSystemClock::ScopedSystemClock(IClock& clock)
    : saved_(std::exchange(g_systemClock, &clock)) {}

ScopedSystemClock::~ScopedSystemClock() { g_systemClock = saved_; }

}  // namespace jexobase::testing
