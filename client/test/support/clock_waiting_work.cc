#include "support/clock_waiting_work.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace jexobase::testing {

void ExpectPumpEndsWorkWaitingOn(HeartbeatPump& pump, ManualClock& clock) {
  constexpr std::chrono::seconds kWait{10};
  const std::int64_t start = clock.MonotonicTime();
  std::mutex mutex;
  std::condition_variable cv;
  bool timed_out = false;
  EXPECT_NONFATAL_FAILURE(pump.RunWhilePumping(
                              [&] {
                                std::unique_lock<std::mutex> lock(mutex);
                                timed_out =
                                    !clock.cond_wait_for(&cv, lock, kWait, [] { return false; });
                              },
                              std::chrono::milliseconds(50)),
                          "the work did not finish");
  EXPECT_TRUE(timed_out);
  EXPECT_GE(clock.MonotonicTime() - start, std::chrono::nanoseconds(kWait).count());
}

}  // namespace jexobase::testing
