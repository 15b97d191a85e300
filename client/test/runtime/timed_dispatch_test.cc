#include "runtime/timed_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/recording_logger.h"
#include "runtime/manager.h"
#include "runtime/worker_thread.h"
#include "support/civil_steps.h"
#include "support/deadline_recording_clock.h"
#include "support/in_memory_secret_store.h"
#include "support/manual_clock.h"
#include "support/recording_jexo_app.h"

namespace jexobase {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Only turns a hang into a failure; no test depends on real time.
constexpr auto kLimit = std::chrono::seconds(30);

// What the dispatched tasks did, in the order they ran on the pool.
class Ran {
 public:
  void Add(std::string name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      names_.push_back(std::move(name));
    }
    cv_.notify_all();
  }
  // Waits until at least n tasks have run.
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kLimit, [&] { return names_.size() >= n; });
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

class TimedDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Start("meeting_worker"); }
  void TearDown() override {
    // The timer first, then the pool it dispatches into.
    dispatch_.Shutdown();
    pool_.Stop();
  }

  std::function<void(std::shared_ptr<Context> const&)> record(std::string name) {
    return [this, name](std::shared_ptr<Context> const&) { ran_.Add(name); };
  }
  // Everything already pushed into the one-worker pool has run once this
  // returns.
  void drainPool() {
    pool_.PushTask(Context::NewWorkerThreadContext(Context::NONE), [](auto const&) {}).get();
  }

  testing::RecordingLogger logger_;
  testing::RecordingJexoApp app_;
  testing::InMemorySecretStore store_;
  Manager manager_{&app_, &store_};
  WorkerThread pool_{&logger_, &manager_, Context::JB_MEETING, 1};
  testing::DeadlineRecordingClock clock_;
  TimedDispatch dispatch_{pool_, &clock_, &logger_};
  Ran ran_;
};

TEST_F(TimedDispatchTest, IdsCountUpFromZero) {
  EXPECT_EQ(dispatch_.ScheduleTask(record("a"), milliseconds(1000)), 0u);
  EXPECT_EQ(dispatch_.ScheduleTask(record("b"), milliseconds(1000)), 1u);
  EXPECT_EQ(dispatch_.ScheduleTask(record("c"), milliseconds(0)), 2u);
}

TEST_F(TimedDispatchTest, ZeroDelayIsDispatchedWithoutMovingTheClock) {
  std::shared_ptr<Context> seen;
  dispatch_.ScheduleTask(
      [&](std::shared_ptr<Context> const& ctx) {
        seen = ctx;
        ran_.Add("now");
      },
      milliseconds(0));
  ASSERT_TRUE(ran_.WaitFor(1));
  EXPECT_THAT(ran_.Names(), ElementsAre("now"));
  // It ran as an ordinary pool task.
  EXPECT_TRUE(seen->IsWorkerThread());
}

TEST_F(TimedDispatchTest, EarlierDeadlineIsDispatchedFirst) {
  dispatch_.ScheduleTask(record("500ms"), milliseconds(500));
  dispatch_.ScheduleTask(record("100ms"), milliseconds(100));
  // Each move waits until the timer waits for the task it means to run: a
  // move while the timer still turns that deadline into its wait would be
  // one the wait never sees.
  ASSERT_TRUE(clock_.AdvanceOnceWaiting(milliseconds(100), milliseconds(500), kLimit));
  ASSERT_TRUE(ran_.WaitFor(2));
  EXPECT_THAT(ran_.Names(), ElementsAre("100ms", "500ms"));
}

TEST_F(TimedDispatchTest, TaskWaitsUntilTheClockPassesItsDeadline) {
  dispatch_.ScheduleTask(record("100ms"), milliseconds(100));
  dispatch_.ScheduleTask(record("200ms"), milliseconds(200));
  ASSERT_TRUE(clock_.AdvanceOnceWaiting(milliseconds(100), milliseconds(150), kLimit));
  ASSERT_TRUE(ran_.WaitFor(1));
  // A task due now overtakes the one whose deadline is still ahead.
  dispatch_.ScheduleTask(record("0ms"), milliseconds(0));
  ASSERT_TRUE(ran_.WaitFor(2));
  EXPECT_THAT(ran_.Names(), ElementsAre("100ms", "0ms"));
  ASSERT_TRUE(clock_.AdvanceOnceWaiting(milliseconds(50), milliseconds(50), kLimit));
  ASSERT_TRUE(ran_.WaitFor(3));
  EXPECT_THAT(ran_.Names(), ElementsAre("100ms", "0ms", "200ms"));
}

// A step of the civil clock (a time server's correction) moves no task:
// set back an hour, a task would wait that hour longer; set forward, it
// would run at once. A task scheduled with no delay is dispatched after
// every task due before it, so running alone it shows the other not due.
class TimedDispatchCivilStepTest : public TimedDispatchTest,
                                   public ::testing::WithParamInterface<int> {};

TEST_P(TimedDispatchCivilStepTest, AStepOfTheCivilClockMovesNoTask) {
  dispatch_.ScheduleTask(record("10s"), milliseconds(10000));
  clock_.StepCivilTime(std::chrono::hours(GetParam()));
  clock_.Advance(milliseconds(9999));
  dispatch_.ScheduleTask(record("now"), milliseconds(0));
  ASSERT_TRUE(ran_.WaitFor(1));
  drainPool();
  EXPECT_THAT(ran_.Names(), ElementsAre("now")) << "the step brought the task forward";
  ASSERT_TRUE(clock_.AdvanceOnceWaiting(milliseconds(1), milliseconds(1), kLimit));
  EXPECT_TRUE(ran_.WaitFor(2)) << "the step put the task off";
}

INSTANTIATE_TEST_SUITE_P(BackOrForward, TimedDispatchCivilStepTest, testing::CivilSteps(),
                         testing::CivilStepName);

TEST_F(TimedDispatchTest, EqualDeadlinesAreBothDispatched) {
  dispatch_.ScheduleTask(record("x"), milliseconds(100));
  dispatch_.ScheduleTask(record("y"), milliseconds(100));
  ASSERT_TRUE(clock_.AdvanceOnceWaiting(milliseconds(100), milliseconds(100), kLimit));
  ASSERT_TRUE(ran_.WaitFor(2));
  EXPECT_THAT(ran_.Names(), UnorderedElementsAre("x", "y"));
}

TEST_F(TimedDispatchTest, CancelledTaskIsNeverPushed) {
  std::uint64_t const canceled = dispatch_.ScheduleTask(record("canceled"), milliseconds(100));
  dispatch_.ScheduleTask(record("kept"), milliseconds(200));
  dispatch_.CancelTask(canceled);
  dispatch_.CancelTask(999);  // never issued
  ASSERT_TRUE(clock_.AdvanceOnceWaiting(milliseconds(100), milliseconds(200), kLimit));
  ASSERT_TRUE(ran_.WaitFor(1));
  // The cancelled task was due first, so it has been discarded by now.
  drainPool();
  EXPECT_THAT(ran_.Names(), ElementsAre("kept"));

  // Cancelling after dispatch changes nothing.
  std::uint64_t const done = dispatch_.ScheduleTask(record("done"), milliseconds(0));
  ASSERT_TRUE(ran_.WaitFor(2));
  dispatch_.CancelTask(done);
  dispatch_.ScheduleTask(record("later"), milliseconds(0));
  ASSERT_TRUE(ran_.WaitFor(3));
  EXPECT_THAT(ran_.Names(), ElementsAre("kept", "done", "later"));
}

TEST_F(TimedDispatchTest, TasksRescheduleThemselvesFromThePool) {
  int runs = 0;
  std::function<void(std::shared_ptr<Context> const&)> periodic =
      [&](std::shared_ptr<Context> const&) {
        ++runs;
        if (runs < 3) dispatch_.ScheduleTask(periodic, milliseconds(100));
        ran_.Add("run " + std::to_string(runs));
      };
  dispatch_.ScheduleTask(periodic, milliseconds(100));
  for (std::size_t i = 1; i <= 3; ++i) {
    // The clock moves once the timer waits for the task just scheduled.
    ASSERT_TRUE(clock_.AdvanceOnceWaiting(milliseconds(100), milliseconds(100), kLimit));
    ASSERT_TRUE(ran_.WaitFor(i));
  }
  EXPECT_THAT(ran_.Names(), ElementsAre("run 1", "run 2", "run 3"));
}

TEST_F(TimedDispatchTest, IdleTimerKeepsServingAfterLongQuietSpells) {
  dispatch_.ScheduleTask(record("first"), milliseconds(0));
  ASSERT_TRUE(ran_.WaitFor(1));
  // Empty heap: the timer looks again every hour of clock time.
  clock_.Advance(std::chrono::hours(3));
  dispatch_.ScheduleTask(record("second"), milliseconds(10));
  ASSERT_TRUE(clock_.AdvanceOnceWaiting(milliseconds(10), milliseconds(10), kLimit));
  ASSERT_TRUE(ran_.WaitFor(2));
  EXPECT_THAT(ran_.Names(), ElementsAre("first", "second"));
}

TEST_F(TimedDispatchTest, NothingIsPushedAfterShutdown) {
  dispatch_.ScheduleTask(record("pending"), milliseconds(1000));
  dispatch_.Shutdown();
  dispatch_.Shutdown();  // returns at once
  dispatch_.ScheduleTask(record("too late"), milliseconds(0));
  clock_.Advance(std::chrono::hours(2));
  drainPool();
  EXPECT_THAT(ran_.Names(), IsEmpty());
}

TEST_F(TimedDispatchTest, ReplacedClockDecidesLaterDeadlines) {
  testing::ManualClock other(testing::ManualClock::kDefaultStart + 1000000000LL);
  dispatch_.SetClock(&other);
  dispatch_.ScheduleTask(record("on other clock"), milliseconds(100));
  other.Advance(milliseconds(100));
  ASSERT_TRUE(ran_.WaitFor(1));
  // The worker waits on the new clock from now on.
  dispatch_.Shutdown();
}

TEST(TimedDispatchStandaloneTest, ShutdownBeforeAnyTaskHasNoWorkerToJoin) {
  testing::RecordingLogger logger;
  testing::RecordingJexoApp app;
  testing::InMemorySecretStore store;
  Manager manager(&app, &store);
  WorkerThread pool(&logger, &manager, Context::JB_MEETING, 1);
  testing::ManualClock clock;
  TimedDispatch dispatch(pool, &clock, &logger);
  dispatch.Shutdown();
  dispatch.Shutdown();
}

TEST(TimedDispatchStandaloneTest, DueTaskForAStoppedPoolIsDroppedByThePool) {
  testing::RecordingLogger logger;
  testing::RecordingJexoApp app;
  testing::InMemorySecretStore store;
  Manager manager(&app, &store);
  WorkerThread pool(&logger, &manager, Context::JB_MEETING, 1);
  pool.Start("meeting_worker");
  pool.Stop();
  testing::ManualClock clock;
  TimedDispatch dispatch(pool, &clock, &logger);
  bool ran = false;
  dispatch.ScheduleTask([&](auto const&) { ran = true; }, milliseconds(0));
  auto refused = [&] {
    for (auto const& e : logger.entries()) {
      if (e.line.find("not pushing task, worker thread already shutdown") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  auto const give_up = std::chrono::steady_clock::now() + kLimit;
  while (!refused() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(refused());
  dispatch.Shutdown();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace jexobase
