#include "meeting/elapsed_time_checker.h"

#include <limits>

#include "core/clock.h"
#include "core/elapsed_time_exception.h"

namespace jexobase {
namespace {

// a - b, saturated at the ends of the range: the remote timestamp comes from
// a peer and may be anything.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

ElapsedTimeChecker::ElapsedTimeChecker(IClock* clock,
                                       std::chrono::nanoseconds max_elapsed_time_diff)
    : clock_(clock), max_elapsed_time_diff_(max_elapsed_time_diff) {}

void ElapsedTimeChecker::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  reference_.reset();
  least_lag_.reset();
}

ElapsedTimeChecker::Reading ElapsedTimeChecker::Check(std::int64_t remote) {
  std::lock_guard<std::mutex> lock(mutex_);
  Reading const reading{remote, clock_->MonotonicTime()};
  if (!reference_) return reading;
  std::int64_t const remote_elapsed = saturatingSub(remote, reference_->remote);
  std::int64_t const local_elapsed = saturatingSub(reading.local, reference_->local);
  std::int64_t const gap = saturatingSub(remote_elapsed, local_elapsed);
  // |min| does not fit: a saturated gap is beyond any allowed difference.
  bool const too_far = gap == std::numeric_limits<std::int64_t>::min() ||
                       (gap < 0 ? -gap : gap) > max_elapsed_time_diff_.count();
  if (too_far) {
    throw ElapsedTimeException(std::chrono::nanoseconds(remote_elapsed),
                               std::chrono::nanoseconds(local_elapsed), max_elapsed_time_diff_);
  }
  return reading;
}

void ElapsedTimeChecker::Commit(const Reading& reading) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reference_) reference_ = reading;
  std::int64_t const lag = saturatingSub(reading.local, reading.remote);
  if (!least_lag_ || lag < *least_lag_) least_lag_ = lag;
}

void ElapsedTimeChecker::SetOrCheckTimestamps(std::int64_t remote) { Commit(Check(remote)); }

std::optional<std::int64_t> ElapsedTimeChecker::LatestPeerTimeNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!least_lag_) return std::nullopt;
  std::int64_t now = 0;
  if (__builtin_sub_overflow(clock_->MonotonicTime(), *least_lag_, &now) ||
      __builtin_add_overflow(now, max_elapsed_time_diff_.count(), &now)) {
    return std::nullopt;
  }
  return now;
}

}  // namespace jexobase
