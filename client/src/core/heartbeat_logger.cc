#include "core/heartbeat_logger.h"

#include <cstdio>

#include "core/clock.h"
#include "core/time_format.h"

namespace jexobase {

namespace {
constexpr int64_t kReportInterval = 10'000'000'000;  // ns
constexpr double kNanosPerSecond = 1'000'000'000.0;
}  // namespace

void HeartbeatLogger::Heartbeat(const std::function<void(const std::string&)>& log) {
  std::string line;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The interval is measured on the monotonic scale, so that a step of the
    // civil clock neither holds the line back nor makes it early; the line
    // shows the civil time.
    const std::int64_t now = g_systemClock->MonotonicTime();
    ++count_;
    if (last_ && *last_ + kReportInterval >= now) return;
    // The first line has no interval to measure a frequency over.
    const double freq =
        last_ ? static_cast<double>(count_) / (static_cast<double>(now - *last_) / kNanosPerSecond)
              : 0.0;
    char freq_text[64];
    std::snprintf(freq_text, sizeof(freq_text), "%.6f", freq);
    line = "count: " + std::to_string(count_) + "; freq: " + freq_text +
           "Hz; now: " + fmtTime(g_systemClock->UTCnow());
    count_ = 0;
    last_ = now;
  }
  log(line);
}

}  // namespace jexobase
