#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace jexobase {

class IClock;

// Checks that a peer's clock runs at the pace of ours: the first timestamp
// after a reset is the reference, and every later one must have moved from
// it by what the local monotonic clock moved, give or take the allowed
// difference. Safe from any thread.
class ElapsedTimeChecker {
 public:
  // The clock is not owned and outlives the checker.
  ElapsedTimeChecker(IClock* clock, std::chrono::nanoseconds max_elapsed_time_diff);
  ElapsedTimeChecker(ElapsedTimeChecker const&) = delete;
  ElapsedTimeChecker& operator=(ElapsedTimeChecker const&) = delete;

  // Forgets the reference.
  void Reset();
  // `remote` is the peer's monotonic time in nanoseconds. Stores it as the
  // reference when there is none; otherwise throws ElapsedTimeException when
  // the two elapsed times differ by more than the allowed difference. A
  // successful check leaves the reference where it was.
  void SetOrCheckTimestamps(std::int64_t remote);

 private:
  IClock* clock_;
  std::chrono::nanoseconds max_elapsed_time_diff_;
  std::mutex mutex_;
  // (remote timestamp, local monotonic time), nanoseconds.
  std::optional<std::pair<std::int64_t, std::int64_t>> reference_;
};

}  // namespace jexobase
