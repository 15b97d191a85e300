#include "core/heartbeat_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/civil_steps.h"
#include "support/manual_clock.h"
#include "support/utc_time_zone.h"

namespace jexobase {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kJan1st2024 = 1704067200 * kSecond;  // 00:00:00 UTC

class HeartbeatLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_clock_ = g_systemClock;
    g_systemClock = &clock_;
  }
  void TearDown() override { g_systemClock = saved_clock_; }

  // One Heartbeat at the given time; returns the reported line, if any.
  std::optional<std::string> beatAt(std::int64_t t) {
    clock_.Set(t);
    return beat();
  }
  std::optional<std::string> beat() {
    std::optional<std::string> reported;
    logger_.Heartbeat([&](const std::string& line) {
      EXPECT_FALSE(reported.has_value()) << "reported twice";
      reported = line;
    });
    return reported;
  }

  const testing::UtcTimeZone utc_;
  testing::ManualClock clock_;
  IClock* saved_clock_ = nullptr;
  HeartbeatLogger logger_;
};

TEST_F(HeartbeatLoggerTest, ReportsAtMostEveryTenSeconds) {
  // The first call reports at once, with no interval to give a frequency.
  EXPECT_EQ(beatAt(kJan1st2024), "count: 1; freq: 0.000000Hz; now: 24-01-01 00:00:00");

  // Ten more calls up to exactly ten seconds later only count.
  for (int s = 1; s <= 10; ++s) {
    EXPECT_FALSE(beatAt(kJan1st2024 + s * kSecond).has_value()) << s;
  }
  // More than ten seconds: the calls since the report, this one included.
  EXPECT_EQ(beatAt(kJan1st2024 + 11 * kSecond),
            "count: 11; freq: 1.000000Hz; now: 24-01-01 00:00:11");

  // The count restarted: 3 calls over 16 s.
  EXPECT_FALSE(beatAt(kJan1st2024 + 12 * kSecond).has_value());
  EXPECT_FALSE(beatAt(kJan1st2024 + 21 * kSecond).has_value());
  EXPECT_EQ(beatAt(kJan1st2024 + 27 * kSecond),
            "count: 3; freq: 0.187500Hz; now: 24-01-01 00:00:27");
}

TEST_F(HeartbeatLoggerTest, FrequencyUsesSubSecondElapsedTime) {
  beatAt(kJan1st2024);
  for (int i = 0; i < 20; ++i) beatAt(kJan1st2024 + kSecond / 2 + i * (kSecond / 2));
  // 20 calls every half second, the last at exactly 10 s: none reports. The
  // next one, at 10.5 s, reports 21 calls over 10.5 s.
  EXPECT_EQ(beatAt(kJan1st2024 + 10 * kSecond + kSecond / 2),
            "count: 21; freq: 2.000000Hz; now: 24-01-01 00:00:10");
}

// A step of the civil clock (a time server's correction) moves no summary:
// set back an hour, the next line would wait that hour longer; set forward,
// it would come at once. The line shows the civil time, stepped.
class HeartbeatLoggerCivilStepTest : public HeartbeatLoggerTest,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(HeartbeatLoggerCivilStepTest, AStepOfTheCivilClockMovesNoSummaryLine) {
  ASSERT_TRUE(beatAt(kJan1st2024).has_value());
  clock_.StepCivilTime(std::chrono::hours(GetParam()));
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(beat().has_value()) << "the step brought the line forward";
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(beat(), std::string("count: 2; freq: 0.181818Hz; now: ") +
                        (GetParam() < 0 ? "23-12-31 23:00:11" : "24-01-01 01:00:11"))
      << "the step put the line off";
}

INSTANTIATE_TEST_SUITE_P(BackOrForward, HeartbeatLoggerCivilStepTest, testing::CivilSteps(),
                         testing::CivilStepName);

}  // namespace
}  // namespace jexobase
