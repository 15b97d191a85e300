#include "core/time_format.h"

#include <cstdio>

namespace jexobase {

namespace {

constexpr std::size_t kBufferSize = 80;

// Whole seconds and the millisecond within that second. Floor division, so
// that a time before the epoch lands in the second that contains it and its
// millisecond stays within 0 to 999.
struct SplitTime {
  time_t seconds;
  int milliseconds;
};

SplitTime Split(std::int64_t count, std::int64_t per_second, std::int64_t per_millisecond) {
  std::int64_t seconds = count / per_second;
  std::int64_t rest = count % per_second;
  if (rest < 0) {
    seconds -= 1;
    rest += per_second;
  }
  return {static_cast<time_t>(seconds), static_cast<int>(rest / per_millisecond)};
}

std::string Strftime(const tm* time, const char* format) {
  char buffer[kBufferSize] = {};
  std::size_t length = std::strftime(buffer, sizeof buffer, format, time);
  return std::string(buffer, length);
}

std::string FormatDateTime(SplitTime split) {
  std::unique_ptr<tm> local = jblocalTime(&split.seconds);
  if (!local) return "";
  return defaultFormatDateTime(local.get());
}

std::string FormatTimeOfDayMs(SplitTime split) {
  std::unique_ptr<tm> local = jblocalTime(&split.seconds);
  if (!local) return "";
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", split.milliseconds);
  return Strftime(local.get(), "%H:%M:%S") + millis;
}

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kNanosPerMilli = 1000000;
constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerMilli = 1000;

}  // namespace

std::unique_ptr<tm> jblocalTime(const time_t* seconds) {
  if (seconds == nullptr) return nullptr;
  auto local = std::make_unique<tm>();
  if (localtime_r(seconds, local.get()) == nullptr) return nullptr;
  return local;
}

std::string defaultFormatDateTime(const tm* time) {
  if (time == nullptr) return "";
  return Strftime(time, "%y-%m-%d %H:%M:%S");
}

std::string fmtTime(const std::int64_t& nanoseconds) {
  return FormatDateTime(Split(nanoseconds, kNanosPerSecond, kNanosPerMilli));
}

std::string fmtTimeMs(const std::int64_t& nanoseconds) {
  return FormatTimeOfDayMs(Split(nanoseconds, kNanosPerSecond, kNanosPerMilli));
}

std::string formatTimePoint(const MicrosecondTimePoint& time) {
  return FormatDateTime(Split(time.time_since_epoch().count(), kMicrosPerSecond, kMicrosPerMilli));
}

std::string formatTimePointMs(const MicrosecondTimePoint& time) {
  return FormatTimeOfDayMs(
      Split(time.time_since_epoch().count(), kMicrosPerSecond, kMicrosPerMilli));
}

std::string currentTimeForLogs() {
  return formatTimePointMs(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace jexobase
