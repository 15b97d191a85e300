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
    const std::int64_t now = g_systemClock->UTCnow();
    ++count_;
    if (last_ + kReportInterval >= now) return;
    const double seconds = static_cast<double>(now - last_) / kNanosPerSecond;
    const double freq = static_cast<double>(count_) / seconds;
    char freq_text[64];
    std::snprintf(freq_text, sizeof(freq_text), "%.6f", freq);
    line = "count: " + std::to_string(count_) + "; freq: " + freq_text + "Hz; now: " + fmtTime(now);
    count_ = 0;
    last_ = now;
  }
  log(line);
}

}  // namespace jexobase
