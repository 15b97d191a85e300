#include "support/clock_waiting_work.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace jexobase::testing {

void ExpectPumpEndsWorkWaitingOn(HeartbeatPump& pump, ManualClock& clock) {
  ExpectPumpEndsWorkWaitingOn(pump, clock, clock);
}

void ExpectPumpEndsWorkWaitingOn(HeartbeatPump& pump, ManualClock& clock, IClock& waited_on) {
  constexpr std::chrono::seconds kWait{10};
  const std::int64_t start = waited_on.MonotonicTime();
  const std::chrono::nanoseconds moved_before = clock.moved_by();
  std::mutex mutex;
  std::condition_variable cv;
  bool timed_out = false;
  EXPECT_NONFATAL_FAILURE(pump.RunWhilePumping(
                              [&] {
                                std::unique_lock<std::mutex> lock(mutex);
                                timed_out = !waited_on.cond_wait_for(&cv, lock, kWait,
                                                                     [] { return false; });
                              },
                              std::chrono::milliseconds(50)),
                          "the work did not finish");
  EXPECT_TRUE(timed_out);
  EXPECT_GE(waited_on.MonotonicTime() - start, std::chrono::nanoseconds(kWait).count());
  // The pump moves the hosts' time a second at a time and looks for the
  // work's end between moves: once a move has ended the wait, none follows.
  EXPECT_LE(clock.moved_by() - moved_before, kWait)
      << "the wait was not on the clock the pump moves";
}

}  // namespace jexobase::testing
