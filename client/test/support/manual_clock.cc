#include "support/manual_clock.h"

#include <stdexcept>

namespace jexobase::testing {
namespace {

// A waiter cannot be woken reliably by Advance, which holds none of the
// waiters' locks, so it re-checks its deadline at this real-time interval.
constexpr std::chrono::milliseconds kRecheck(1);

}  // namespace

bool ManualClock::cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                                std::chrono::nanoseconds const& d,
                                std::function<bool()> const& pred) {
  return cond_wait_until(cv, lock, UTCnow() + d.count(), pred);
}

bool ManualClock::cond_wait_until(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                                  std::int64_t const& deadline, std::function<bool()> const& pred) {
  {
    std::lock_guard<std::mutex> guard(waiting_mutex_);
    waiting_on_.insert(cv);
  }
  ++waiters_;
  bool woken = true;
  while (!pred()) {
    if (UTCnow() >= deadline) {
      woken = pred();
      break;
    }
    if (frozen_) {
      cv->wait(lock);
    } else {
      cv->wait_for(lock, kRecheck);
    }
  }
  --waiters_;
  std::lock_guard<std::mutex> guard(waiting_mutex_);
  waiting_on_.erase(waiting_on_.find(cv));
  return woken;
}

bool ManualClock::waiting_on(std::condition_variable const* cv) const {
  std::lock_guard<std::mutex> guard(waiting_mutex_);
  return waiting_on_.count(cv) > 0;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  if (frozen_) throw std::logic_error("ManualClock: advanced after Freeze");
  utc_ += d.count();
}

void ManualClock::Set(std::int64_t utc_now) {
  if (frozen_) throw std::logic_error("ManualClock: set after Freeze");
  utc_ = utc_now;
}

}  // namespace jexobase::testing
