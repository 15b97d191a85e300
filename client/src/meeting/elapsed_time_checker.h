#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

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

  // A peer's timestamp and the local monotonic time it was read at, both in
  // nanoseconds.
  struct Reading {
    std::int64_t remote = 0;
    std::int64_t local = 0;
  };

  // Forgets the reference.
  void Reset();
  // `remote` is the peer's monotonic time in nanoseconds. Throws
  // ElapsedTimeException when a reference is held and the two elapsed times
  // differ by more than the allowed difference; changes nothing either way.
  // The reading returned becomes the reference only through Commit, so that
  // what the peer's message carries counts once the message is taken.
  Reading Check(std::int64_t remote);
  // Makes `reading` the reference when there is none.
  void Commit(const Reading& reading);
  // Check, then Commit.
  void SetOrCheckTimestamps(std::int64_t remote);
  // The latest time the peer's clock may read now, as this checker allows:
  // each committed reading was read once its message had come, so the
  // peer's clock is at least the local time less the least lag seen, and it
  // may run ahead of that by the allowed difference. None without a
  // committed reading.
  std::optional<std::int64_t> LatestPeerTimeNow();

 private:
  IClock* clock_;
  std::chrono::nanoseconds max_elapsed_time_diff_;
  std::mutex mutex_;
  std::optional<Reading> reference_;
  // The least of local less remote time over the committed readings.
  std::optional<std::int64_t> least_lag_;
};

}  // namespace jexobase
