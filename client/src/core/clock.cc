#include "core/clock.h"

#include <ctime>
#include <limits>

#include "core/time_format.h"

namespace jexobase {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The civil time (UTCnow's scale) that a reading of the clock's monotonic
// time stands for now.
std::int64_t civilTimeOf(const IClock& clock, std::int64_t monotonic) {
  const std::int64_t now = clock.MonotonicTime();
  std::int64_t ahead = 0;
  std::int64_t civil = 0;
  if (__builtin_sub_overflow(monotonic, now, &ahead) ||
      __builtin_add_overflow(clock.UTCnow(), ahead, &civil)) {
    return monotonic > now ? kMax : kMin;
  }
  return civil;
}

}  // namespace

std::string FmtCivilTimeOf(const IClock& clock, std::int64_t monotonic) {
  return fmtTime(civilTimeOf(clock, monotonic));
}

std::chrono::nanoseconds TimeUntil(const IClock& clock, std::int64_t monotonic) {
  const std::int64_t now = clock.MonotonicTime();
  std::int64_t left = 0;
  if (__builtin_sub_overflow(monotonic, now, &left)) {
    left = monotonic > now ? kMax : 0;
  }
  return std::chrono::nanoseconds(left > 0 ? left : 0);
}

std::int64_t MonotonicAfter(const IClock& clock, std::chrono::nanoseconds d) {
  std::int64_t after = 0;
  if (__builtin_add_overflow(clock.MonotonicTime(), d.count(), &after)) {
    return d.count() > 0 ? kMax : kMin;
  }
  return after;
}

std::chrono::nanoseconds SaturatedNanoseconds(std::int64_t count, std::chrono::nanoseconds unit) {
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(count, unit.count(), &nanos)) {
    nanos = (count < 0) == (unit.count() < 0) ? kMax : kMin;
  }
  return std::chrono::nanoseconds(nanos);
}

std::int64_t SystemClock::UTCnowStatic() {
  return static_cast<std::int64_t>(std::time(nullptr)) * kNanosPerSecond;
}

std::int64_t SystemClock::UTCnow() const { return UTCnowStatic(); }

std::int64_t SystemClock::MonotonicTime() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SystemClock::cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                                const std::chrono::nanoseconds& d,
                                const std::function<bool()>& pred) {
  // The standard wait adds d to the monotonic clock's reading; a duration that
  // would overflow that sum (a "wait for ever" value) waits without limit.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  if (d > std::chrono::nanoseconds::max() - now) {
    cv->wait(lock, [&pred] { return pred(); });
    return true;
  }
  return cv->wait_for(lock, d, [&pred] { return pred(); });
}

void SystemClock::cond_notify_one(std::condition_variable* cv) { cv->notify_one(); }

void SystemClock::cond_notify_all(std::condition_variable* cv) { cv->notify_all(); }

namespace {

// Constant-initialised, so it is ready before any other file's static
// initialisers run, and never destroyed, so it outlives their destructors.
union NeverDestroyedClock {
  constexpr NeverDestroyedClock() : clock() {}
  ~NeverDestroyedClock() {}
  SystemClock clock;
};

constinit NeverDestroyedClock g_systemClockStorage;

}  // namespace

constinit IClock* g_systemClock = &g_systemClockStorage.clock;

}  // namespace jexobase
