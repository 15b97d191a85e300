#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "support/manual_clock.h"
#include "support/utc_time_zone.h"

namespace jexobase {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

TEST(SystemClockTest, UTCnowHasWholeSecondResolution) {
  SystemClock clock;
  const std::int64_t before = std::time(nullptr);
  const std::int64_t now = clock.UTCnow();
  const std::int64_t static_now = SystemClock::UTCnowStatic();
  const std::int64_t after = std::time(nullptr);
  EXPECT_EQ(now % kNanosPerSecond, 0);
  EXPECT_EQ(static_now % kNanosPerSecond, 0);
  EXPECT_GE(now, before * kNanosPerSecond);
  EXPECT_LE(now, after * kNanosPerSecond);
  EXPECT_GE(static_now, now);
  EXPECT_LE(static_now, after * kNanosPerSecond);
}

TEST(SystemClockTest, MonotonicTimeFollowsTheSteadyClock) {
  SystemClock clock;
  auto steady = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = steady();
  const std::int64_t first = clock.MonotonicTime();
  const std::int64_t second = clock.MonotonicTime();
  const std::int64_t after = steady();
  EXPECT_LE(before, first);
  EXPECT_LE(first, second);
  EXPECT_LE(second, after);
}

TEST(SystemClockTest, GlobalClockIsASystemClock) {
  ASSERT_NE(g_systemClock, nullptr);
  EXPECT_NE(dynamic_cast<SystemClock*>(g_systemClock), nullptr);
  EXPECT_EQ(g_systemClock->UTCnow() % kNanosPerSecond, 0);
}

// The conversions every span kept in memory goes through: held at the ends
// of their range rather than wrapping, so that a "for ever" stays for ever
// and a span long past stays past.
TEST(ClockSpanTest, SpansAreHeldAtTheEndsOfTheScale) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  testing::ManualClock clock;
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(MonotonicAfter(clock, std::chrono::seconds(2)), 7 * kNanosPerSecond);
  EXPECT_EQ(MonotonicAfter(clock, std::chrono::nanoseconds::max()), kMax);
  EXPECT_EQ(TimeUntil(clock, 7 * kNanosPerSecond), std::chrono::seconds(2));
  EXPECT_EQ(TimeUntil(clock, kMin), std::chrono::nanoseconds(0));
  EXPECT_EQ(TimeUntil(clock, kMax), std::chrono::nanoseconds(kMax - 5 * kNanosPerSecond));
  clock.Set(testing::ManualClock::kDefaultStart - 1);
  EXPECT_EQ(MonotonicAfter(clock, std::chrono::nanoseconds::min()), kMin);

  struct Case {
    std::int64_t count;
    std::chrono::nanoseconds unit;
    std::int64_t nanos;
  };
  for (const Case& c :
       {Case{-3, std::chrono::seconds(1), -3 * kNanosPerSecond},
        Case{kMax, std::chrono::milliseconds(1), kMax}, Case{kMin, std::chrono::seconds(1), kMin},
        Case{kMin, std::chrono::nanoseconds(-1), kMax},
        Case{kMax, std::chrono::nanoseconds(-2), kMin}}) {
    EXPECT_EQ(SaturatedNanoseconds(c.count, c.unit).count(), c.nanos) << c.count;
  }
}

// A log line shows a monotonic reading as the civil time it stands for now,
// a step of the civil clock included.
TEST(ClockSpanTest, ALogLineShowsTheCivilTimeOfAMonotonicReading) {
  const testing::UtcTimeZone utc;
  testing::ManualClock clock;
  const std::int64_t in_ten_seconds = MonotonicAfter(clock, std::chrono::seconds(10));
  EXPECT_EQ(FmtCivilTimeOf(clock, in_ten_seconds), "24-01-01 00:00:10");
  clock.StepCivilTime(-std::chrono::hours(1));
  EXPECT_EQ(FmtCivilTimeOf(clock, in_ten_seconds), "23-12-31 23:00:10");
}

class ClockWaitTest : public ::testing::Test {
 protected:
  IClock* clock_ = g_systemClock;
  std::mutex mutex_;
  std::condition_variable cv_;
};

TEST_F(ClockWaitTest, SatisfiedPredicateReturnsAtOnce) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A wait of an hour would hang the test if the predicate were not tested
  // first.
  EXPECT_TRUE(clock_->cond_wait_for(&cv_, lock, std::chrono::hours(1), [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(ClockWaitTest, NoTimeLeftReturnsThePredicate) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (bool value : {false, true}) {
    int calls = 0;
    auto pred = [&] {
      ++calls;
      return value;
    };
    const std::int64_t now = clock_->MonotonicTime();
    for (std::int64_t deadline :
         {now, now - kNanosPerSecond, std::int64_t{0}, std::numeric_limits<std::int64_t>::min()}) {
      EXPECT_EQ(clock_->cond_wait_for(&cv_, lock, TimeUntil(*clock_, deadline), pred), value);
    }
    EXPECT_EQ(clock_->cond_wait_for(&cv_, lock, std::chrono::nanoseconds(0), pred), value);
    EXPECT_EQ(clock_->cond_wait_for(&cv_, lock, std::chrono::nanoseconds(-1), pred), value);
    EXPECT_GE(calls, 6);
    EXPECT_TRUE(lock.owns_lock());
  }
}

TEST_F(ClockWaitTest, TimeOutReturnsFalse) {
  std::unique_lock<std::mutex> lock(mutex_);
  EXPECT_FALSE(
      clock_->cond_wait_for(&cv_, lock, std::chrono::milliseconds(1), [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(ClockWaitTest, NotificationWithSatisfiedPredicateEndsTheWait) {
  bool ready = false;
  std::thread notifier([&] {
    std::lock_guard<std::mutex> guard(mutex_);
    ready = true;
    clock_->cond_notify_one(&cv_);
  });
  {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(clock_->cond_wait_for(&cv_, lock, std::chrono::hours(1), [&] { return ready; }));
  }
  notifier.join();
}

TEST_F(ClockWaitTest, WakeUpWithoutPredicateKeepsWaiting) {
  // The predicate turns true only on its third test: the notifications in
  // between must not end the wait.
  int tests = 0;
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    while (!done) {
      clock_->cond_notify_all(&cv_);
      std::this_thread::yield();
    }
  });
  {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(
        clock_->cond_wait_for(&cv_, lock, std::chrono::hours(1), [&] { return ++tests >= 3; }));
    EXPECT_EQ(tests, 3);
  }
  done = true;
  notifier.join();
}

TEST_F(ClockWaitTest, EndlessWaitDoesNotOverflow) {
  std::unique_lock<std::mutex> lock(mutex_);
  EXPECT_TRUE(
      clock_->cond_wait_for(&cv_, lock, std::chrono::nanoseconds::max(), [] { return true; }));
  EXPECT_TRUE(clock_->cond_wait_for(&cv_, lock,
                                    TimeUntil(*clock_, std::numeric_limits<std::int64_t>::max()),
                                    [] { return true; }));
}

TEST_F(ClockWaitTest, EmptyPredicateIsABadCall) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::function<bool()> empty;
  EXPECT_THROW(clock_->cond_wait_for(&cv_, lock, std::chrono::seconds(1), empty),
               std::bad_function_call);
}

}  // namespace
}  // namespace jexobase
