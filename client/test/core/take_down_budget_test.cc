#include "core/take_down_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "support/manual_clock.h"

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

// Which of the budget's two clocks moves a whole budget while a wait on
// what never comes is under way: either one ends it, the host's clock
// standing still or not.
struct WaitEnder {
  const char* name;
  bool host_clock_moves;
};

std::ostream& operator<<(std::ostream& out, const WaitEnder& row) { return out << row.name; }

class TakeDownBudgetWaitTest : public ::testing::TestWithParam<WaitEnder> {};

TEST_P(TakeDownBudgetWaitTest, EitherClockSpendingItEndsTheWait) {
  testing::ManualClock host_clock;
  testing::ManualClock steady;
  const TakeDownBudget budget(host_clock, steady);
  std::mutex mutex;
  std::condition_variable never;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(budget.WaitOn(never, lock, [] { return false; }));
  });
  while (!steady.waiting_in(waiter.get_id())) std::this_thread::yield();
  if (GetParam().host_clock_moves) {
    // The host's clock wakes no wait of the steady one: the steady clock's
    // next move, however small, finds the budget spent.
    host_clock.Advance(TakeDownBudget::kWhole);
    steady.Advance(std::chrono::nanoseconds(1));
  } else {
    steady.Advance(TakeDownBudget::kWhole);
  }
  waiter.join();
  EXPECT_EQ(budget.Left(), nanoseconds(0));
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, TakeDownBudgetWaitTest,
    ::testing::Values(WaitEnder{"TheSteadyClockWhileTheHostsStandsStill", false},
                      WaitEnder{"TheHostsClock", true}),
    [](const ::testing::TestParamInfo<WaitEnder>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
