#include "support/manual_clock.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace jexobase::testing {
namespace {

// How long the waker lets a busy mutex go before it tries it again: from
// the first pause, doubled up to the last.
constexpr std::chrono::microseconds kFirstRetryPause(20);
constexpr std::chrono::microseconds kLastRetryPause(1000);
// The longest real-time sleep of a running clock's wait before it looks at
// its deadline again: a "wait for ever" would overflow the steady clock.
constexpr std::chrono::hours kLongestSleep(1);

std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// a + b, held at the ends of the scale: a clock set before its start reads
// below zero, and a "wait for ever" is the largest duration.
std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

ManualClock::ManualClock(std::int64_t utc_start)
    : utc_(utc_start), start_(utc_start), waker_([this] { wakeOwed(); }) {}

ManualClock::ManualClock(RunsWithTheSystem)
    : runs_(true), utc_(0), start_(0), waker_([this] { wakeOwed(); }) {}

ManualClock::~ManualClock() {
  {
    std::lock_guard<std::mutex> guard(waits_mutex_);
    stop_ = true;
  }
  owed_cv_.notify_all();
  waker_.join();
}

void ManualClock::FailReadsHere(bool failing) {
  failing_reads_ = failing ? std::this_thread::get_id() : std::thread::id();
}

void ManualClock::readFailsHere() const {
  if (failing_reads_.load() == std::this_thread::get_id()) {
    throw std::runtime_error("the host's clock cannot be read");
  }
}

std::int64_t ManualClock::UTCnow() const {
  readFailsHere();
  return (runs_ ? SystemClock::UTCnowStatic() : 0) + utc_.load() + civil_step_.load();
}

std::int64_t ManualClock::MonotonicTime() const {
  readFailsHere();
  return runs_ ? steadyNow() + utc_.load() : utc_.load() - utc_start_offset_;
}

bool ManualClock::cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                                std::chrono::nanoseconds const& d,
                                std::function<bool()> const& pred) {
  // On the monotonic scale, running or not, as the system clock's waits for
  // a duration are: a step of the civil clock moves no such wait. Fixed
  // before the test hears of the wait, so that a move the test makes once
  // it has heard is one the wait sees.
  const std::int64_t deadline = saturatedSum(MonotonicTime(), d.count());
  const std::int64_t utc_deadline = saturatedSum(UTCnow(), d.count());
  WaitBegins(utc_deadline);
  struct Ends {
    ManualClock& clock;
    std::int64_t utc_deadline;
    ~Ends() { clock.WaitEnds(utc_deadline); }
  } const ends{*this, utc_deadline};
  return waitRegistered(cv, lock, pred, [&] { return saturatedSum(deadline, -MonotonicTime()); });
}

bool ManualClock::waitRegistered(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                                 std::function<bool()> const& pred,
                                 std::function<std::int64_t()> const& remaining) {
  // Registered for as long as the wait lasts, a throwing predicate included.
  struct Registered {
    ManualClock& clock;
    std::list<Wait>::iterator wait;
    ~Registered() {
      --clock.waiters_;
      std::lock_guard<std::mutex> guard(clock.waits_mutex_);
      clock.waits_.erase(wait);
    }
  };
  Registered const registered{
      *this, [&] {
        std::lock_guard<std::mutex> guard(waits_mutex_);
        ++waiters_;
        return waits_.insert(waits_.end(),
                             Wait{cv, lock.mutex(), std::this_thread::get_id(), moved_, moved_});
      }()};
  while (!pred()) {
    // Noted before the time is read: a move after it is owed to this wait,
    // and the waker can wake it only once the wait below released the mutex.
    {
      std::lock_guard<std::mutex> guard(waits_mutex_);
      registered.wait->seen = moved_;
    }
    const std::int64_t left = remaining();
    if (left <= 0) return pred();
    if (runs_) {
      cv->wait_for(
          lock, std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(left), kLongestSleep));
    } else {
      cv->wait(lock);
    }
  }
  return true;
}

std::chrono::nanoseconds ManualClock::moved_by() const {
  return std::chrono::nanoseconds(utc_.load() - start_);
}

int ManualClock::waits_on(std::condition_variable const* cv) const {
  std::lock_guard<std::mutex> guard(waits_mutex_);
  return static_cast<int>(std::count_if(waits_.begin(), waits_.end(),
                                        [cv](Wait const& wait) { return wait.cv == cv; }));
}

bool ManualClock::waiting_in(std::thread::id thread) const {
  std::lock_guard<std::mutex> guard(waits_mutex_);
  return std::any_of(waits_.begin(), waits_.end(),
                     [thread](Wait const& wait) { return wait.thread == thread; });
}

bool ManualClock::waiting_past_every_move() const {
  std::lock_guard<std::mutex> guard(waits_mutex_);
  return !waits_.empty() && std::all_of(waits_.begin(), waits_.end(),
                                        [this](Wait const& wait) { return wait.seen == moved_; });
}

bool ManualClock::owes_wakes() const {
  std::lock_guard<std::mutex> guard(waits_mutex_);
  return std::any_of(waits_.begin(), waits_.end(),
                     [this](Wait const& wait) { return wait.seen != moved_; });
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  if (frozen_) throw std::logic_error("ManualClock: advanced after Freeze");
  utc_ += d.count();
  moved();
}

void ManualClock::Set(std::int64_t utc_now) {
  if (frozen_) throw std::logic_error("ManualClock: set after Freeze");
  utc_ = utc_now - (runs_ ? SystemClock::UTCnowStatic() : 0);
  moved();
}

void ManualClock::StepCivilTime(std::chrono::nanoseconds d) {
  if (frozen_) throw std::logic_error("ManualClock: stepped after Freeze");
  civil_step_ += d.count();
  moved();
}

void ManualClock::moved() {
  {
    std::lock_guard<std::mutex> guard(waits_mutex_);
    ++moved_;
  }
  owed_cv_.notify_one();
}

void ManualClock::wakeOwed() {
  std::unique_lock<std::mutex> guard(waits_mutex_);
  std::chrono::microseconds pause = kFirstRetryPause;
  for (;;) {
    bool busy = false;
    for (Wait& wait : waits_) {
      // Woken for the last move, it is owed nothing until it reads the time.
      if (wait.seen == moved_ || wait.woken == moved_) continue;
      // With the waiter's mutex held here, the waiter is inside its wait
      // (or waking from it), so the notification reaches it. Its mutex is
      // only tried: the waiter takes the two in the other order. A busy
      // mutex is held by the waiter on its way to the wait, or by another
      // thread, and is tried again shortly; this thread alone waits for
      // it, so nobody who holds it can be kept from going on.
      if (!wait.mutex->try_lock()) {
        busy = true;
        continue;
      }
      wait.woken = moved_;
      wait.cv->notify_all();
      wait.mutex->unlock();
    }
    if (stop_) return;
    if (busy) {
      guard.unlock();
      std::this_thread::sleep_for(pause);
      pause = std::min(2 * pause, kLastRetryPause);
      guard.lock();
    } else {
      pause = kFirstRetryPause;
      owed_cv_.wait(guard);
    }
  }
}

bool IsTheSystemsClock(IClock const* clock) {
  return dynamic_cast<SystemClock const*>(clock) != nullptr;
}

}  // namespace jexobase::testing
