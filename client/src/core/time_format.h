#pragma once

// The fixed forms in which the library writes points in time into log lines
// and messages: local date and time to the second ("24-03-05 14:22:01") and
// local time of day to the millisecond ("14:22:01.007"). A time that cannot be
// converted to local time gives the empty string; nothing here throws.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace jexobase {

using MicrosecondTimePoint =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The local time of the given seconds since the epoch (reentrant conversion),
// or null when it cannot be converted.
std::unique_ptr<tm> jblocalTime(const time_t* seconds);

// "%y-%m-%d %H:%M:%S".
std::string defaultFormatDateTime(const tm* time);

// Nanoseconds since the epoch.
std::string fmtTime(const std::int64_t& nanoseconds);
std::string fmtTimeMs(const std::int64_t& nanoseconds);

std::string formatTimePoint(const MicrosecondTimePoint& time);
std::string formatTimePointMs(const MicrosecondTimePoint& time);

// The current time of day with milliseconds.
std::string currentTimeForLogs();

}  // namespace jexobase
