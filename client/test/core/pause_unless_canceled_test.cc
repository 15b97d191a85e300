// A worker's pause before it tries again, as the thread's owner sees it: it
// waits on the clock it is given, is told to the thread's watcher, and a
// cancel of its context ends it.

#include "core/pause_unless_canceled.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/outside_wait.h"
#include "support/patience.h"

namespace jexobase {
namespace {

// Records the waits asked of it and ends each at once.
class WaitRecordingClock : public SystemClock {
 public:
  bool cond_wait_for(std::condition_variable*, std::unique_lock<std::mutex>&,
                     const std::chrono::nanoseconds& d,
                     const std::function<bool()>& pred) override {
    waits.push_back(d);
    return pred();
  }
  std::vector<std::chrono::nanoseconds> waits;
};

class CountingWatcher final : public OutsideWaitWatcher {
 public:
  void WaitBegins(const std::string&, bool, std::uint64_t) override { ++begun; }
  void WaitEnds() override { ++ended; }
  int begun = 0;
  int ended = 0;
};

std::shared_ptr<Context> workerContext() { return Context::NewWorkerThreadContext(Context::NONE); }

TEST(PauseUnlessCanceledTest, PausesOnItsClockForPositiveDurationsAndSaturates) {
  WaitRecordingClock clock;
  const std::shared_ptr<Context> ctx = workerContext();
  PauseUnlessCanceled(ctx, clock, std::chrono::milliseconds(0));
  PauseUnlessCanceled(ctx, clock, std::chrono::milliseconds(-5));
  EXPECT_TRUE(clock.waits.empty());
  PauseUnlessCanceled(ctx, clock, std::chrono::milliseconds(100));
  PauseUnlessCanceled(ctx, clock, std::chrono::milliseconds::max());
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(100),
                                                                std::chrono::nanoseconds::max()}));
}

TEST(PauseUnlessCanceledTest, ThePauseIsToldToTheThreadsWatcher) {
  WaitRecordingClock clock;
  CountingWatcher watcher;
  const OutsideWaitWatch watch(&watcher);
  PauseUnlessCanceled(workerContext(), clock, std::chrono::milliseconds(0));
  EXPECT_EQ(watcher.begun, 0) << "no pause, no wait";
  PauseUnlessCanceled(workerContext(), clock, std::chrono::milliseconds(100));
  EXPECT_EQ(watcher.begun, 1);
  EXPECT_EQ(watcher.ended, 1);
}

TEST(PauseUnlessCanceledTest, ACancelEndsAPauseBeforeOrWhileItRuns) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "cancelled before" : "cancelled while it pauses");
    const std::shared_ptr<Context> ctx = workerContext();
    if (before) ctx->Cancel();
    std::future<void> pause = std::async(std::launch::async, [&] {
      PauseUnlessCanceled(ctx, *g_systemClock, std::chrono::hours(1));
    });
    ctx->Cancel();
    ASSERT_EQ(pause.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_THROW(pause.get(), ContextCanceledException);
  }
}

}  // namespace
}  // namespace jexobase
