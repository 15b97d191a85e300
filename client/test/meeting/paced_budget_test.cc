#include "meeting/paced_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace jexobase {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Three writes at once, one back every ten seconds.
struct Spend {
  std::int64_t at_seconds;
  bool spent;
  // What UntilNext says right after.
  std::int64_t next_in_seconds;
};

struct Row {
  const char* name;
  std::vector<Spend> spends;
};

class PacedBudgetTest : public ::testing::TestWithParam<Row> {};

TEST_P(PacedBudgetTest, GivesAFewAtOnceThenOnePerSpan) {
  PacedBudget budget(3, std::chrono::seconds(10));
  for (Spend const& spend : GetParam().spends) {
    std::int64_t const now = spend.at_seconds * kSecond;
    EXPECT_EQ(budget.TrySpend(now), spend.spent) << "at " << spend.at_seconds << " s";
    EXPECT_EQ(budget.UntilNext(now), std::chrono::seconds(spend.next_in_seconds))
        << "at " << spend.at_seconds << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PacedBudgetTest,
    ::testing::Values(
        Row{"ABurstThenNone",
            {{5, true, 0}, {5, true, 0}, {5, true, 10}, {5, false, 10}, {14, false, 1}}},
        Row{"OneBackPerSpan",
            {{0, true, 0},
             {0, true, 0},
             {0, true, 10},
             {10, true, 10},
             {19, false, 1},
             {20, true, 10},
             {35, true, 5},
             {39, false, 1}}},
        // Idle while full earns no credit beyond the capacity.
        Row{"IdleKeepsNoMoreThanTheCapacity",
            {{0, true, 0}, {1000, true, 0}, {1000, true, 0}, {1000, true, 10}, {1000, false, 10}}},
        // The span runs from the spend that left it short, not from each
        // spend after it.
        Row{"RefillsFromTheFirstSpend",
            {{0, true, 0}, {7, true, 0}, {10, true, 0}, {10, true, 10}, {10, false, 10}}}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
