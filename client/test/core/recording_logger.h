#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/host_wait_check.h"
#include "core/logger.h"

namespace jexobase::testing {

// Keeps every line handed to it, in order, or only the latest ones.
class RecordingLogger : public ILogger {
 public:
  struct Entry {
    std::shared_ptr<Context> ctx;
    std::string line;
    LogLevel level;
  };

  void Log(const std::shared_ptr<Context>& ctx, const std::string& line,
           const LogLevel& level) override {
    if (as_host_ && ctx && ctx->IsMainThread() && HeldMutexCount() != 0) {
      ReportHostWaitHazard("a main-thread line reached the host with a library mutex held");
    }
    std::function<void()> act;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back({ctx, line, level});
      if (entries_.size() > limit_) entries_.pop_front();
      if (act_ && line.find(act_at_) != std::string::npos) act = std::exchange(act_, nullptr);
    }
    if (act) act();
  }

  // Runs `act` once, on the logging thread and with no lock of this logger
  // held, from inside the next line that contains `text`, once it is kept:
  // a host that acts at a chosen line of whichever thread logs it, one of
  // the library's workers included. Replaces an act still armed.
  void ActAtLine(std::string text, std::function<void()> act) {
    std::lock_guard<std::mutex> lock(mutex_);
    act_at_ = std::move(text);
    act_ = std::move(act);
  }

  // From now on a line on a main-thread Context counts as one the host
  // receives at once, as the facade's logger hands it over: the host may
  // call back in from it, so one that comes while the logging thread holds a
  // library mutex fails the running test (through the held-mutex report).
  void ActAsHost() { as_host_ = true; }

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {entries_.begin(), entries_.end()};
  }

  // From now on keeps only the latest `limit` lines: for a long run (a fuzz
  // campaign) that would otherwise keep every line it ever logged.
  void KeepLatest(std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
    while (entries_.size() > limit_) entries_.pop_front();
  }

 private:
  std::atomic<bool> as_host_{false};
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::string act_at_;
  std::function<void()> act_;
};

}  // namespace jexobase::testing
