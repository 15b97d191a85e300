#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace jexobase {

// Turns the host's frequent Heartbeat calls into one summary line at most
// every ten seconds: "count: N; freq: F.FFFFFFHz; now: <time>". The host may
// beat from several threads at once: the counts are kept under a lock, and
// the line is passed on after it is released (it may reach the host at once,
// and the host may beat again from there).
class HeartbeatLogger {
 public:
  // Counts this call and, when more than ten seconds passed since the last
  // report (or on the first call), passes the summary line to log.
  void Heartbeat(const std::function<void(const std::string&)>& log);

 private:
  std::mutex mutex_;
  uint64_t count_ = 0;
  // The system clock's monotonic reading at the last report; none before the
  // first.
  std::optional<int64_t> last_;
};

}  // namespace jexobase
