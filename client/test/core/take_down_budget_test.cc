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
#include "support/scoped_system_clock.h"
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

// Moves of the two clocks after the budget's start, each followed by a
// reading of the budget while either clock may fail to be read (as a host's
// clock does on one thread), and what that reading leaves; the system's
// steady time moves too.
struct ClockStep {
  nanoseconds host;
  nanoseconds steady;
  bool host_read = true;
  bool steady_read = true;
  nanoseconds system{0};
};

struct UnreadClocks {
  const char* name;
  bool host_read_at_start;
  std::vector<ClockStep> steps;
  nanoseconds left;
};

std::ostream& operator<<(std::ostream& out, const UnreadClocks& row) { return out << row.name; }

class TakeDownBudgetUnreadTest : public ::testing::TestWithParam<UnreadClocks> {};

// A host's clock that cannot be read tells nothing of how far time ran: it
// spends nothing by it, the steady clock still bounds what is left, and its
// moves count again from its last reading once it can be read. Where the
// steady clock cannot be read, the system's time since the start bounds
// what is left beside what the steady clock had spent.
TEST_P(TakeDownBudgetUnreadTest, AHostsClockThatCannotBeReadLeavesTheSteadyOneToBoundIt) {
  const UnreadClocks& row = GetParam();
  testing::ScopedSystemClock system;
  testing::ManualClock host_clock;
  testing::ManualClock steady;
  host_clock.FailReadsHere(!row.host_read_at_start);
  const TakeDownBudget budget(host_clock, steady);
  nanoseconds left = budget.Left();
  for (const ClockStep& step : row.steps) {
    host_clock.Advance(step.host);
    steady.Advance(step.steady);
    system.clock().Advance(step.system);
    host_clock.FailReadsHere(!step.host_read);
    steady.FailReadsHere(!step.steady_read);
    left = budget.Left();
  }
  host_clock.FailReadsHere(false);
  steady.FailReadsHere(false);
  EXPECT_EQ(left, row.left);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, TakeDownBudgetUnreadTest,
    ::testing::Values(
        UnreadClocks{"HostsUnreadFromTheStart",
                     false,
                     {{kTenth, kTenth, false}},
                     TakeDownBudget::kWhole - kTenth},
        UnreadClocks{"HostsUnreadMidwayCountsFromItsLastReading",
                     true,
                     {{2 * kTenth, kTenth}, {5 * kTenth, kTenth, false}, {nanoseconds(0), {}}},
                     TakeDownBudget::kWhole - 7 * kTenth},
        UnreadClocks{"HostsReadOnlyLaterCountsFromItsFirstReading",
                     false,
                     {{3 * kTenth, {}, false}, {nanoseconds(0), {}}, {2 * kTenth, {}}},
                     TakeDownBudget::kWhole - 2 * kTenth},
        UnreadClocks{"SteadyUnreadCountsTheSystemsTimeFromTheStart",
                     true,
                     {{{}, 2 * kTenth}, {{}, {}, true, false, 3 * kTenth}},
                     TakeDownBudget::kWhole - 3 * kTenth},
        UnreadClocks{"SteadyUnreadKeepsWhatItHadSpent",
                     true,
                     {{{}, 4 * kTenth}, {{}, {}, true, false, kTenth}},
                     TakeDownBudget::kWhole - 4 * kTenth},
        UnreadClocks{"SteadyUnreadPastTheSystemsWhole",
                     true,
                     {{{}, {}, true, false, TakeDownBudget::kWhole}},
                     nanoseconds(0)}),
    [](const ::testing::TestParamInfo<UnreadClocks>& info) { return info.param.name; });

// A steady clock that cannot be read as the budget starts is no bound at
// all: the system's steady time takes its place, the waits run on it, and
// the host's clock still spends the budget beside it.
TEST(TakeDownBudgetStartTest, ASteadyClockUnreadAtTheStartGivesWayToTheSystems) {
  testing::ManualClock host_clock;
  testing::ManualClock steady;
  steady.FailReadsHere();
  const TakeDownBudget budget(host_clock, steady);
  steady.FailReadsHere(false);
  EXPECT_EQ(&budget.Steady(), g_systemClock);
  host_clock.Advance(TakeDownBudget::kWhole);
  EXPECT_EQ(budget.Left(), nanoseconds(0));
}

// How the budget's two clocks move around a wait on what never comes: the
// host's before the wait begins, then each while it is under way (the
// host's first). Whichever has spent the budget ends the wait once the
// steady clock, which the wait runs on, reaches what was left when it
// began: the host's clock standing still, running on beside it, or not
// read at all on the waiting thread (the wait still lasts till then).
struct WaitEnder {
  const char* name;
  nanoseconds host_before;
  nanoseconds host_during;
  nanoseconds steady_during;
  bool host_unread_by_waiter = false;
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
    host_clock.FailReadsHere(row.host_unread_by_waiter);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(budget.WaitOn(never, lock, [] { return false; }));
    ended.set_value();
  });
  const auto wait_over = [&] {
    return wait_ended.wait_for(nanoseconds(0)) == std::future_status::ready;
  };
  while (!steady.waiting_in(waiter.get_id()) && !wait_over()) std::this_thread::yield();
  EXPECT_FALSE(wait_over()) << "the wait ended with the budget left";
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
                      WaitEnder{"TheHostsClockRunningOnBesideIt", 4 * kAFifth, kAFifth, kAFifth},
                      WaitEnder{"TheSteadyClockWhileTheHostsCannotBeRead", nanoseconds(0), kAFifth,
                                TakeDownBudget::kWhole, true}),
    [](const ::testing::TestParamInfo<WaitEnder>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
