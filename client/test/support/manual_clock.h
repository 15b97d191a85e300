#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "core/clock.h"

namespace jexobase::testing {

// A clock that moves only when the test moves it. UTCnow and MonotonicTime
// advance together. Timed waits end when the predicate holds or when the
// test has advanced the clock past their deadline; they never end on real
// time alone, so a test decides exactly which timeouts fire. A waiter
// sleeps until it is notified or the clock moves: it never wakes to look at
// the time by itself, so a thread waiting on the clock stays asleep for as
// long as nothing happens.
//
// Made running with the system's time (kRunsWithTheSystem), it reads and
// waits as the system clock does, plus what the test moved it by: rows keep
// their real-time timing, yet a move still ends every wait it passes.
class ManualClock : public IClock {
 public:
  // 2024-01-01 00:00:00 UTC, in nanoseconds.
  static constexpr std::int64_t kDefaultStart = 1704067200LL * 1000000000LL;
  struct RunsWithTheSystem {};
  static constexpr RunsWithTheSystem kRunsWithTheSystem{};

  explicit ManualClock(std::int64_t utc_start = kDefaultStart);
  // The system's time, in its whole seconds, plus the moves; its waits last
  // as the system clock's do unless a move passes them first.
  explicit ManualClock(RunsWithTheSystem);
  // No wait on the clock may still be under way.
  ~ManualClock() override;
  ManualClock(ManualClock const&) = delete;
  ManualClock& operator=(ManualClock const&) = delete;

  std::int64_t UTCnow() const override;
  std::int64_t MonotonicTime() const override;

  bool cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                     std::chrono::nanoseconds const& d, std::function<bool()> const& pred) override;
  void cond_notify_one(std::condition_variable* cv) override { cv->notify_one(); }
  void cond_notify_all(std::condition_variable* cv) override { cv->notify_all(); }

  // Moves the clock forward; every waiter looks at its deadline again.
  void Advance(std::chrono::nanoseconds d);
  void Set(std::int64_t utc_now);
  // Steps the civil clock alone, as a time-server correction does:
  // UTCnow moves by `d` (back when negative), MonotonicTime does not.
  void StepCivilTime(std::chrono::nanoseconds d);
  // For a run that never moves the clock: moving it after is a fault
  // (std::logic_error). Before any thread waits on the clock.
  void Freeze() { frozen_ = true; }
  // A host clock that fails: from now on (or, with false, no longer) every
  // read of the time on the calling thread throws std::runtime_error, as a
  // host's clock that cannot be read does. Other threads read it as before.
  void FailReadsHere(bool failing = true);
  // How far Advance and Set have moved its monotonic time since it was made;
  // running, what they added to the system's.
  std::chrono::nanoseconds moved_by() const;
  // How many timed waits are blocked right now; lets a test wait until a
  // worker has started waiting before it advances the clock.
  int waiters() const { return waiters_.load(); }
  // Whether a timed wait on `cv` is blocked right now.
  bool waiting_on(std::condition_variable const* cv) const { return waits_on(cv) > 0; }
  // How many timed waits on `cv` are blocked right now.
  int waits_on(std::condition_variable const* cv) const;
  // Whether a timed wait of `thread` is blocked right now: its deadline is
  // fixed, so a move made from now on is one the wait sees.
  bool waiting_in(std::thread::id thread) const;
  // Whether a move is still to reach a timed wait: until the waiter has
  // read the time since the move, it goes on as if the clock had not moved.
  // A waiter woken but not yet run has not been reached.
  bool owes_wakes() const;
  // Whether some timed wait is blocked and every one has read the time
  // since the last move, in one look: a waiter that returns between two
  // separate looks (waiters(), then owes_wakes()) owes nothing once gone,
  // yet the move it saw was its last, so a move then would pass no wait.
  bool waiting_past_every_move() const;

 protected:
  // Told, as each timed wait begins, the civil time it ends at (a wait for
  // a duration: where the duration ends on the civil clock now), for a
  // clock that keeps a test's record of the deadlines asked for.
  virtual void WaitBegins(std::int64_t /*utc_deadline*/) {}
  // Told, as that wait returns (or throws), the same civil time.
  virtual void WaitEnds(std::int64_t /*utc_deadline*/) {}

 private:
  // One timed wait under way, registered for as long as it lasts.
  struct Wait {
    std::condition_variable* cv;
    std::mutex* mutex;
    std::thread::id thread;
    // The number of the clock's last move when the waiter last read the
    // time: a wait behind moved_ has not looked at the move yet.
    std::uint64_t seen;
    // The number of the last move the waker woke it for: a wait behind
    // moved_ here too is owed a wake-up.
    std::uint64_t woken;
  };

  // Waits until pred() holds, or until remaining() (nanoseconds to the
  // wait's deadline) is no longer positive.
  bool waitRegistered(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                      std::function<bool()> const& pred,
                      std::function<std::int64_t()> const& remaining);
  void moved();
  // Throws on the thread FailReadsHere named.
  void readFailsHere() const;
  // The waker's thread: wakes each wait owed a wake-up.
  void wakeOwed();

  // Whether the system's time runs beneath the moves.
  const bool runs_ = false;
  // The time; running, what the moves added to the system's.
  std::atomic<std::int64_t> utc_;
  // What StepCivilTime added to the civil clock alone.
  std::atomic<std::int64_t> civil_step_{0};
  const std::int64_t utc_start_offset_ = kDefaultStart;
  // utc_ when the clock was made.
  const std::int64_t start_;
  std::atomic<int> waiters_{0};
  std::atomic<bool> frozen_{false};
  // The thread whose reads fail; none when default.
  std::atomic<std::thread::id> failing_reads_{};
  // Guards the waits, moved_ and stop_; taken after a waiter's own mutex,
  // whose mutex is therefore only ever tried while this is held.
  mutable std::mutex waits_mutex_;
  std::condition_variable owed_cv_;
  std::list<Wait> waits_;
  std::uint64_t moved_ = 0;
  bool stop_ = false;
  std::thread waker_;
};

// Whether `clock` is the system's own: a test host's running clock stands
// in for it, never for a clock a row chose.
bool IsTheSystemsClock(IClock const* clock);

}  // namespace jexobase::testing
