#pragma once

// The one clock of the runtime: every time reading and every wait on a
// condition variable goes through an IClock, so that tests can put a clock of
// their own in place of the system's.
//
// Two scales: the civil time (UTCnow), which a time server's correction can
// step either way, and a monotonic time, which only runs on. A span kept in
// memory (a deadline, a lifetime, an interval since a reading) is kept in
// monotonic readings and waited for as a duration, so that a step of the
// civil clock moves none; the civil time is for what is stored, sent or
// compared with another party's time, and for log lines.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace jexobase {

class IClock {
 public:
  virtual ~IClock() = default;

  // Nanoseconds since the Unix epoch.
  virtual std::int64_t UTCnow() const = 0;
  // Nanoseconds of a monotonic clock with an arbitrary epoch.
  virtual std::int64_t MonotonicTime() const = 0;

  // Waits with the caller's lock held until pred returns true or d has passed
  // on the monotonic scale; returns the last value of pred. A wait up to a
  // deadline is a wait for TimeUntil(deadline).
  virtual bool cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                             const std::chrono::nanoseconds& d,
                             const std::function<bool()>& pred) = 0;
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
  void cond_notify_one(std::condition_variable* cv) override;
  void cond_notify_all(std::condition_variable* cv) override;
};

// A log line's form of a monotonic reading: the civil time it stands for
// now, as fmtTime writes it, held at the ends of the scale instead of
// wrapping.
std::string FmtCivilTimeOf(const IClock& clock, std::int64_t monotonic);

// How long until the clock's monotonic time reaches `monotonic`, for a wait
// for a duration; zero once it has.
std::chrono::nanoseconds TimeUntil(const IClock& clock, std::int64_t monotonic);

// The clock's monotonic reading `d` from now, held at the ends of the scale
// instead of wrapping.
std::int64_t MonotonicAfter(const IClock& clock, std::chrono::nanoseconds d);

// `count` of `unit` as nanoseconds, held at the ends of their range: for a
// caller's duration in coarser units, which may not fit.
std::chrono::nanoseconds SaturatedNanoseconds(std::int64_t count, std::chrono::nanoseconds unit);

// The process-wide system clock, used unless a component is given another.
// Lives from library load to process exit.
extern IClock* g_systemClock;

}  // namespace jexobase
