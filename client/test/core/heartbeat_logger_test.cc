#include "core/heartbeat_logger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/manual_clock.h"

namespace jexobase {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kJan1st2024 = 1704067200 * kSecond;  // 00:00:00 UTC

class HeartbeatLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    saved_clock_ = g_systemClock;
    g_systemClock = &clock_;
  }
  void TearDown() override {
    g_systemClock = saved_clock_;
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // One Heartbeat at the given time; returns the reported line, if any.
  std::optional<std::string> beatAt(std::int64_t t) {
    clock_.Set(t);
    std::optional<std::string> reported;
    logger_.Heartbeat([&](const std::string& line) {
      EXPECT_FALSE(reported.has_value()) << "reported twice";
      reported = line;
    });
    return reported;
  }

  testing::ManualClock clock_;
  IClock* saved_clock_ = nullptr;
  std::optional<std::string> saved_tz_;
  HeartbeatLogger logger_;
};

TEST_F(HeartbeatLoggerTest, ReportsAtMostEveryTenSeconds) {
  // The first call reports at once; its frequency is over the whole epoch.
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

}  // namespace
}  // namespace jexobase
