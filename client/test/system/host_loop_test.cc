/*
 * Checks a host's main loop that runs a turn function over and over on its own thread and, between
 * turns, the calls other threads hand it. Post queues work without a result, Call brings back a
 * value or exception, and Stop ends the turns.
 */
#include "support/host_loop.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace jexobase::testing {
namespace {

TEST(HostLoopTest, CallsRunInOrderOnTheLoopsThreadBetweenTurns) {
  std::atomic<int> turns{0};
  std::thread::id turn_thread;
  HostLoop loop("host", [&] {
    turn_thread = std::this_thread::get_id();
    ++turns;
  });
  ASSERT_TRUE(WaitUntil([&] { return turns.load() > 2; }));
  std::vector<int> order;
  // Post does not wait; the Call queued behind it does, so once that returns both pushes are done
  // and order can be read here.
  loop.Post([&] { order.push_back(1); });
  const std::thread::id call_thread = loop.Call([&] {
    order.push_back(2);
    return std::this_thread::get_id();
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_NE(call_thread, std::this_thread::get_id());
  // Turns write turn_thread unguarded, so it is read on the loop's thread.
  EXPECT_EQ(loop.Call([&] { return turn_thread; }), call_thread);
  // A call from the loop's own thread runs at once rather than waiting on
  // itself.
  EXPECT_EQ(loop.Call([&] { return loop.Call([] { return 7; }); }), 7);
}

TEST(HostLoopTest, ACallsFailureReachesTheCaller) {
  HostLoop loop("host", [] {});
  EXPECT_THROW(loop.Call([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
  // The loop outlives the throw.
  EXPECT_EQ(loop.Call([] { return 3; }), 3);
}

TEST(HostLoopTest, StopRunsWhatIsQueuedAndRefusesLaterCalls) {
  std::atomic<int> turns{0};
  HostLoop loop("host", [&] { ++turns; });
  bool ran = false;
  loop.Post([&] { ran = true; });
  loop.Stop();
  EXPECT_TRUE(ran);
  const int stopped_at = turns.load();
  // A late Call both records a test failure and throws, so the two expectations are nested.
  EXPECT_NONFATAL_FAILURE(EXPECT_THROW(loop.Call([] { return 1; }), std::future_error),
                          "a host call after Stop");
  EXPECT_EQ(turns.load(), stopped_at);
  loop.Stop();
}

}  // namespace
}  // namespace jexobase::testing
