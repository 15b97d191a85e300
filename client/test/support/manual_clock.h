#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "core/clock.h"

namespace jexobase::testing {

// A clock that moves only when the test moves it. UTCnow and MonotonicTime
// advance together. Timed waits end when the predicate holds or when the
// test has advanced the clock past their deadline; they never end on real
// time alone, so a test decides exactly which timeouts fire.
class ManualClock : public IClock {
 public:
  // 2024-01-01 00:00:00 UTC, in nanoseconds.
  static constexpr std::int64_t kDefaultStart = 1704067200LL * 1000000000LL;

  explicit ManualClock(std::int64_t utc_start = kDefaultStart) : utc_(utc_start) {}

  std::int64_t UTCnow() const override { return utc_.load(); }
  std::int64_t MonotonicTime() const override { return utc_.load() - utc_start_offset_; }

  bool cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                     std::chrono::nanoseconds const& d, std::function<bool()> const& pred) override;
  bool cond_wait_until(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                       std::int64_t const& deadline, std::function<bool()> const& pred) override;
  void cond_notify_one(std::condition_variable* cv) override { cv->notify_one(); }
  void cond_notify_all(std::condition_variable* cv) override { cv->notify_all(); }

  // Moves the clock forward; waiters re-check their deadlines.
  void Advance(std::chrono::nanoseconds d);
  void Set(std::int64_t utc_now);
  // For a run that never moves the clock: from now on no deadline to come
  // can pass, so a timed wait waits for its condition alone, woken only by
  // notifications, without re-checking at intervals (how often it would
  // re-check depends on the scheduling). Moving the clock after is a fault
  // (std::logic_error). Before any thread waits on the clock.
  void Freeze() { frozen_ = true; }
  // How many timed waits are blocked right now; lets a test wait until a
  // worker has started waiting before it advances the clock.
  int waiters() const { return waiters_.load(); }
  // Whether a timed wait on `cv` is blocked right now.
  bool waiting_on(std::condition_variable const* cv) const;

 private:
  std::atomic<std::int64_t> utc_;
  const std::int64_t utc_start_offset_ = kDefaultStart;
  std::atomic<int> waiters_{0};
  std::atomic<bool> frozen_{false};
  mutable std::mutex waiting_mutex_;
  std::multiset<std::condition_variable const*> waiting_on_;
};

}  // namespace jexobase::testing
