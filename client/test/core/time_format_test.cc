#include "core/time_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

namespace jexobase {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

// Seconds since the epoch of a local date and time, whatever the time zone of
// the machine running the test.
time_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
  tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return mktime(&local);
}

MicrosecondTimePoint AtMicros(std::int64_t micros) {
  return MicrosecondTimePoint(std::chrono::microseconds(micros));
}

TEST(TimeFormatTest, FormatsLocalDateTimeAndTimeOfDay) {
  const time_t seconds = LocalSeconds(2024, 1, 1, 9, 5, 3);
  const std::int64_t nanos = std::int64_t{seconds} * kNanosPerSecond + 42 * 1000000 + 999;
  EXPECT_EQ(fmtTime(nanos), "24-01-01 09:05:03");
  EXPECT_EQ(fmtTimeMs(nanos), "09:05:03.042");

  const std::int64_t micros = std::int64_t{seconds} * 1000000 + 42 * 1000 + 999;
  EXPECT_EQ(formatTimePoint(AtMicros(micros)), "24-01-01 09:05:03");
  EXPECT_EQ(formatTimePointMs(AtMicros(micros)), "09:05:03.042");
}

TEST(TimeFormatTest, MillisecondsAreThreeDigits) {
  const std::int64_t base = std::int64_t{LocalSeconds(2023, 12, 31, 23, 59, 59)} * kNanosPerSecond;
  EXPECT_EQ(fmtTimeMs(base), "23:59:59.000");
  EXPECT_EQ(fmtTimeMs(base + 5 * 1000000), "23:59:59.005");
  EXPECT_EQ(fmtTimeMs(base + 999999999), "23:59:59.999");
  EXPECT_EQ(fmtTime(base + 999999999), "23-12-31 23:59:59");
  EXPECT_EQ(fmtTime(base + kNanosPerSecond), "24-01-01 00:00:00");
}

TEST(TimeFormatTest, TimesBeforeTheEpochStayInTheirSecond) {
  // One millisecond before the epoch lies in the second that starts at -1 s.
  const time_t minus_one = -1;
  const std::string second_before = defaultFormatDateTime(jblocalTime(&minus_one).get());
  ASSERT_FALSE(second_before.empty());
  EXPECT_EQ(fmtTime(-1000000), second_before);
  EXPECT_EQ(formatTimePoint(AtMicros(-1000)), second_before);
  EXPECT_EQ(fmtTimeMs(-1000000).substr(8), ".999");
  EXPECT_EQ(formatTimePointMs(AtMicros(-1000)).substr(8), ".999");
  EXPECT_EQ(fmtTimeMs(-1000000).substr(0, 8), second_before.substr(9));
}

TEST(TimeFormatTest, LocalTimeConversion) {
  const time_t seconds = LocalSeconds(2024, 3, 5, 14, 22, 1);
  std::unique_ptr<tm> local = jblocalTime(&seconds);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->tm_year, 124);
  EXPECT_EQ(local->tm_mon, 2);
  EXPECT_EQ(local->tm_mday, 5);
  EXPECT_EQ(defaultFormatDateTime(local.get()), "24-03-05 14:22:01");

  EXPECT_EQ(jblocalTime(nullptr), nullptr);
  EXPECT_EQ(defaultFormatDateTime(nullptr), "");
}

TEST(TimeFormatTest, ExtremeTimesDoNotThrow) {
  // Beyond the years a broken-down time can hold.
  const time_t beyond = std::numeric_limits<time_t>::max();
  EXPECT_EQ(jblocalTime(&beyond), nullptr);

  for (std::int64_t t : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                         std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_NO_THROW(fmtTime(t));
    EXPECT_NO_THROW(fmtTimeMs(t));
    EXPECT_NO_THROW(formatTimePoint(AtMicros(t)));
    EXPECT_NO_THROW(formatTimePointMs(AtMicros(t)));
  }
}

TEST(TimeFormatTest, CurrentTimeForLogsIsTimeOfDay) {
  const std::string now = currentTimeForLogs();
  ASSERT_EQ(now.size(), 12u) << now;
  EXPECT_EQ(now[2], ':');
  EXPECT_EQ(now[5], ':');
  EXPECT_EQ(now[8], '.');
}

}  // namespace
}  // namespace jexobase
