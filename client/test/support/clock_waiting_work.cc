#include "support/clock_waiting_work.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "core/outside_wait.h"

namespace jexobase::testing {
namespace {

// How many of its thread's waits are under way.
class WaitsUnderWay final : public OutsideWaitWatcher {
 public:
  void WaitBegins(const std::string&, bool, std::uint64_t) override { ++under_way; }
  void WaitEnds() override { --under_way; }
  std::atomic<int> under_way{0};
};

}  // namespace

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
  // The pump moves the hosts' time a second per 20 ms of real time and
  // looks for the work's end between moves, so a wait on that clock ends
  // once it moved by kWait, and a few moves more while the woken thread,
  // held back by the machine's load, gets to end the work. A wait on any
  // other clock keeps the pump moving for the whole wait in real time:
  // hundreds of seconds of the hosts' time.
  constexpr std::chrono::seconds kMovesTheLoadMayAdd{4 * kWait};
  EXPECT_LE(clock.moved_by() - moved_before, kWait + kMovesTheLoadMayAdd)
      << "the wait was not on the clock the pump moves";
}

void ExpectWorkPausesOn(ManualClock& clock, const std::vector<std::chrono::milliseconds>& pauses,
                        const std::function<std::size_t()>& steps,
                        const std::function<void()>& work) {
  // Only for its bounded waits: the work asks nothing of a host.
  HeartbeatPump pump([] {});
  WaitsUnderWay waits;
  std::atomic<bool> ended{false};
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      const OutsideWaitWatch watch(&waits);
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    ended = true;
  });
  // The work's own wait on the clock, not a count of all the clock's: the
  // library's other threads wait on it too, and begin or end their waits
  // whenever they like. Told to the watcher, the pause may still be working
  // out its deadline, and a move made then would be one it never sees.
  const std::thread::id work_thread = worker.get_id();
  const auto waiting = [&] {
    return ended || (waits.under_way > 0 && clock.waiting_in(work_thread));
  };
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE("pause " + std::to_string(i + 1) + " of " + std::to_string(pauses[i].count()) +
                 " ms");
    if (!pump.PumpUntil(waiting) || ended) {
      ADD_FAILURE() << "the work did not pause on the clock the test moves";
      break;
    }
    const std::size_t before = steps();
    clock.Advance(pauses[i] - std::chrono::milliseconds(1));
    // A wait stays counted, by the clock and by the watcher, while it looks
    // at its deadline again.
    EXPECT_FALSE(ended) << "the pause ended before the clock moved by it";
    EXPECT_EQ(steps(), before) << "the work went on before the clock moved by the pause";
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(pump.PumpUntil([&] { return ended || steps() != before; }))
        << "the pause did not end when the clock moved by it";
  }
  if (!pump.PumpUntil([&] { return ended.load(); })) {
    ADD_FAILURE() << "the work still waits after its last pause; moving the clock on to end it";
    const bool moved_to_its_end = pump.PumpUntil([&] {
      if (ended) return true;
      clock.Advance(std::chrono::hours(1));
      return false;
    });
    if (!moved_to_its_end) {
      ADD_FAILURE() << "the work still runs; ending the run rather than hanging it";
      std::abort();
    }
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace jexobase::testing
