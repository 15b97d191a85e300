#include "core/take_down_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <vector>

#include "support/manual_clock.h"

namespace jexobase {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kTenth = TakeDownBudget::kWhole / 10;
constexpr nanoseconds kMinute = std::chrono::minutes(1);

// Moves of the clock after the budget's start (back when negative), each
// read by the budget, and what is left of it after them.
struct BudgetMoves {
  const char* name;
  std::vector<nanoseconds> moves;
  nanoseconds left;
};

std::ostream& operator<<(std::ostream& out, const BudgetMoves& row) { return out << row.name; }

class TakeDownBudgetTest : public ::testing::TestWithParam<BudgetMoves> {};

// Only the clock's forward moves spend the budget: a clock set back gives
// the take-down no time to wait over again, and a copy spends the same one.
TEST_P(TakeDownBudgetTest, OnlyForwardMovesSpendIt) {
  testing::ManualClock clock;
  const TakeDownBudget budget(clock);
  const TakeDownBudget copy = budget;
  bool on_the_copy = false;
  for (const nanoseconds move : GetParam().moves) {
    clock.Set(clock.UTCnow() + move.count());
    (on_the_copy ? copy : budget).Left();
    on_the_copy = !on_the_copy;
  }
  EXPECT_EQ(budget.Left(), GetParam().left);
  EXPECT_EQ(copy.Left(), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    ClockMoves, TakeDownBudgetTest,
    ::testing::Values(
        BudgetMoves{"StandsStill", {}, TakeDownBudget::kWhole},
        BudgetMoves{"RunsOnATenth", {kTenth}, TakeDownBudget::kWhole - kTenth},
        BudgetMoves{"StepsBackThenRunsOn", {-kMinute, kTenth}, TakeDownBudget::kWhole - kTenth},
        BudgetMoves{"StepsBackRepeatedly",
                    {kTenth, -kMinute, kTenth, -kMinute, kTenth},
                    TakeDownBudget::kWhole - 3 * kTenth},
        BudgetMoves{"RunsPastTheEnd", {-kMinute, 2 * kMinute}, nanoseconds(0)}),
    [](const ::testing::TestParamInfo<BudgetMoves>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
