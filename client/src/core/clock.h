#pragma once

// The one clock of the runtime: every time reading and every wait on a
// condition variable goes through an IClock, so that tests can put a clock of
// their own in place of the system's.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace jexobase {

class IClock {
 public:
  virtual ~IClock() = default;

  // Nanoseconds since the Unix epoch.
  virtual std::int64_t UTCnow() const = 0;
  // Nanoseconds of a monotonic clock with an arbitrary epoch.
  virtual std::int64_t MonotonicTime() const = 0;

  // Waits with the caller's lock held until pred returns true or d has passed;
  // returns the last value of pred.
  virtual bool cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                             const std::chrono::nanoseconds& d,
                             const std::function<bool()>& pred) = 0;
  // As cond_wait_for, up to a deadline on the UTCnow scale.
  virtual bool cond_wait_until(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                               const std::int64_t& deadline, const std::function<bool()>& pred) = 0;
  virtual void cond_notify_one(std::condition_variable* cv) = 0;
  virtual void cond_notify_all(std::condition_variable* cv) = 0;
};

// The real clock. UTCnow has whole-second resolution: it is the calendar
// time in seconds times 10^9. Stateless, so safe from any thread.
class SystemClock : public IClock {
 public:
  static std::int64_t UTCnowStatic();

  std::int64_t UTCnow() const override;
  std::int64_t MonotonicTime() const override;
  bool cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                     const std::chrono::nanoseconds& d, const std::function<bool()>& pred) override;
  bool cond_wait_until(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                       const std::int64_t& deadline, const std::function<bool()>& pred) override;
  void cond_notify_one(std::condition_variable* cv) override;
  void cond_notify_all(std::condition_variable* cv) override;
};

// The civil time (UTCnow's scale) that a reading of the clock's monotonic
// time stands for now, for log lines: schedules are kept in monotonic
// readings, so that a step of the civil clock moves none of them. Held at
// the ends of the scale instead of wrapping.
std::int64_t CivilTimeOf(const IClock& clock, std::int64_t monotonic);

// How long until the clock's monotonic time reaches `monotonic`, for a wait
// for a duration; zero once it has.
std::chrono::nanoseconds TimeUntil(const IClock& clock, std::int64_t monotonic);

// The process-wide system clock, used unless a component is given another.
// Lives from library load to process exit.
extern IClock* g_systemClock;

}  // namespace jexobase
