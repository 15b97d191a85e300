#include "core/take_down_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kTenth = TakeDownBudget::kWhole / 10;
constexpr nanoseconds kMinute = std::chrono::minutes(1);

// Moves of the clock after the budget's start (back when negative), each
// read by the budget unless only the last is, and what is left of it after
// them.
struct BudgetMoves {
  const char* name;
  std::vector<nanoseconds> moves;
  nanoseconds left;
  bool read_each = true;
};

std::ostream& operator<<(std::ostream& out, const BudgetMoves& row) { return out << row.name; }

class TakeDownBudgetTest : public ::testing::TestWithParam<BudgetMoves> {};

// The clock's forward moves spend the budget, and a clock read behind an
// earlier reading spends all of it, whether the budget read it as it went
// back or only after it ran on again (how far it ran either side of the
// step is not known): no wait of the take-down lasts longer for it. A copy
// spends the same one.
TEST_P(TakeDownBudgetTest, ForwardMovesSpendItAndAStepBackEndsIt) {
  testing::ManualClock clock;
  const TakeDownBudget budget(clock, clock);
  const TakeDownBudget copy = budget;
  bool on_the_copy = false;
  for (const nanoseconds move : GetParam().moves) {
    clock.Set(clock.UTCnow() + move.count());
    if (GetParam().read_each) (on_the_copy ? copy : budget).Left();
    on_the_copy = !on_the_copy;
  }
  EXPECT_EQ(budget.Left(), GetParam().left);
  EXPECT_EQ(copy.Left(), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    ClockMoves, TakeDownBudgetTest,
    ::testing::Values(BudgetMoves{"StandsStill", {}, TakeDownBudget::kWhole},
                      BudgetMoves{"RunsOnATenth", {kTenth}, TakeDownBudget::kWhole - kTenth},
                      BudgetMoves{"StepsBackThenRunsOn", {-kMinute, kTenth}, nanoseconds(0)},
                      BudgetMoves{"StepsBackRepeatedly",
                                  {kTenth, -kMinute, kTenth, -kMinute, kTenth},
                                  nanoseconds(0)},
                      BudgetMoves{"StepsBackUnreadAndRunsOnBehindTheLastReading",
                                  {kTenth, -kMinute, 5 * kTenth},
                                  nanoseconds(0),
                                  false},
                      BudgetMoves{"RunsPastTheEnd", {-kMinute, 2 * kMinute}, nanoseconds(0)}),
    [](const ::testing::TestParamInfo<BudgetMoves>& info) { return info.param.name; });

// How the budget's two clocks move around a wait on what never comes: the
// host's before the wait begins, then each while it is under way (the
// host's first). Whichever has spent the budget ends the wait once the
// steady clock, which the wait runs on, reaches what was left when it
// began: the host's clock standing still or running on beside it.
struct WaitEnder {
  const char* name;
  nanoseconds host_before;
  nanoseconds host_during;
  nanoseconds steady_during;
};

std::ostream& operator<<(std::ostream& out, const WaitEnder& row) { return out << row.name; }

class TakeDownBudgetWaitTest : public ::testing::TestWithParam<WaitEnder> {};

TEST_P(TakeDownBudgetWaitTest, EitherClockSpendingItEndsTheWait) {
  const WaitEnder& row = GetParam();
  testing::ManualClock host_clock;
  testing::ManualClock steady;
  const TakeDownBudget budget(host_clock, steady);
  host_clock.Advance(row.host_before);
  std::mutex mutex;
  std::condition_variable never;
  std::promise<void> ended;
  std::future<void> wait_ended = ended.get_future();
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(budget.WaitOn(never, lock, [] { return false; }));
    ended.set_value();
  });
  while (!steady.waiting_in(waiter.get_id())) std::this_thread::yield();
  host_clock.Advance(row.host_during);
  steady.Advance(row.steady_during);
  // Bounded, so that a wait the moves do not end fails the row instead of
  // hanging the run.
  const bool in_time = wait_ended.wait_for(testing_util::kHangLimit) == std::future_status::ready;
  if (!in_time) steady.Advance(TakeDownBudget::kWhole);
  waiter.join();
  EXPECT_TRUE(in_time) << "the wait outlasted the budget";
  EXPECT_EQ(budget.Left(), nanoseconds(0));
}

constexpr nanoseconds kAFifth = TakeDownBudget::kWhole / 5;

INSTANTIATE_TEST_SUITE_P(
    Clocks, TakeDownBudgetWaitTest,
    ::testing::Values(WaitEnder{"TheSteadyClockWhileTheHostsStandsStill", nanoseconds(0),
                                nanoseconds(0), TakeDownBudget::kWhole},
                      WaitEnder{"TheHostsClockRunningOnBesideIt", 4 * kAFifth, kAFifth, kAFifth}),
    [](const ::testing::TestParamInfo<WaitEnder>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
