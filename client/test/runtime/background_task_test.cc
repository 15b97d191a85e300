/*
 * Background tasks are driven here on a manual clock, so that schedules of minutes or hours are
 * checked to the second without real waiting. A worker thread's timed wait records its deadline in
 * the clock; the test then moves the clock there, or triggers the task, and waits until the task's
 * probe shows a new run. Logger, clock and probe keep their records behind a mutex and condition
 * variable, because workers write them while the test thread reads. Tests of the manager share one
 * fixture, and those of a single runner use another without a device key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <gsl/narrow>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/logger.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/global_context_with_device_key.h"
#include "runtime/background_task/background_task_manager.h"
#include "runtime/background_task/background_task_runner.h"
#include "runtime/background_task/i_background_task.h"
#include "runtime/global_context.h"
#include "support/civil_steps.h"
#include "support/internal_error_matchers.h"
#include "support/manual_clock.h"
#include "support/thread_states.h"

namespace jexobase::background_task {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::Le;
using testing_util::ThrowsInternalError;

// Clock times are in nanoseconds, while a task's interval and jitter are given in seconds; this
// factor converts between them.
constexpr std::int64_t kSecond = 1000000000;
// A guard against a hanging test, never a way to wait for something.
constexpr auto kLimit = std::chrono::seconds(20);

// A mutex and a condition variable for waiting on what another thread does.
class Signal {
 public:
  // Runs change with the mutex held, so it must not call back into the same Signal: std::mutex is
  // not recursive and the thread would block on itself.
  template <typename F>
  void Change(F&& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once. No wake-up
    // is lost, since the state itself changed under the lock.
    cv_.notify_all();
  }
  template <typename F>
  bool WaitUntil(F&& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under the lock before the first sleep, so a change made earlier
    // still counts. A false result means that the limit passed with the predicate still false.
    return cv_.wait_for(lock, kLimit, done);
  }
  template <typename F>
  auto Read(F&& read) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The plain auto return type drops references, so the caller gets a value made while the lock
    // was held, not a view of state that another thread may alter.
    return read();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

struct Line {
  std::string text;
  LogLevel level;
};

class WaitableLogger : public ILogger {
 public:
  void Log(const std::shared_ptr<Context>&, const std::string& line,
           const LogLevel& level) override {
    signal_.Change([&] { lines_.push_back({line, level}); });
  }
  // Lines whose text contains part.
  std::vector<Line> With(const std::string& part) {
    // Gives back copies, so a test can look through them while workers go on logging.
    return signal_.Read([&] {
      std::vector<Line> found;
      for (const auto& line : lines_) {
        if (line.text.find(part) != std::string::npos) found.push_back(line);
      }
      return found;
    });
  }
  std::vector<std::string> Texts() {
    return signal_.Read([&] {
      std::vector<std::string> texts;
      for (const auto& line : lines_) texts.push_back(line.text);
      return texts;
    });
  }

 private:
  Signal signal_;
  std::vector<Line> lines_;
};

// A manual clock that records the deadline of every timed wait, so that a
// test can read a schedule exactly and knows when a worker has begun to wait.
class DeadlineClock : public testing::ManualClock {
 public:
  // The deadline of the nth wait (from 1), once that wait has begun.
  std::int64_t WaitForDeadline(std::size_t n) {
    // The expectation does not end the test, so after a timeout the second read finds too few
    // entries and gives -1. Between the two locks the list can only grow, so a deadline once there
    // stays at its index.
    EXPECT_TRUE(signal_.WaitUntil([&] { return deadlines_.size() >= n; })) << "wait " << n;
    return signal_.Read([&] { return deadlines_.size() >= n ? deadlines_[n - 1] : -1; });
  }
  std::size_t Waits() {
    return signal_.Read([&] { return deadlines_.size(); });
  }

 private:
  void WaitBegins(std::int64_t deadline) override {
    // Deadlines are kept in the order the waits begin, across all workers on this clock. With two
    // tasks registered, the nth entry does not tell which task is waiting.
    signal_.Change([&] { deadlines_.push_back(deadline); });
  }

  Signal signal_;
  std::vector<std::int64_t> deadlines_;
};

struct RunRecord {
  std::shared_ptr<Context> ctx;
  std::int64_t time;
};

// What a test sees of its task; shared because the runner owns the task.
struct Probe {
  // Guards runs and destroyed. The worker reads body outside this lock, so body may be replaced
  // only while the task is waiting, and under Change, so that the worker's own later Change makes
  // the new value visible to it.
  Signal signal;
  std::vector<RunRecord> runs;
  bool destroyed = false;
  // Called on every run with the run's number (from 0).
  std::function<void(const std::shared_ptr<Context>&, std::size_t)> body;

  bool WaitForRuns(std::size_t n) {
    return signal.WaitUntil([&] { return runs.size() >= n; });
  }
  std::size_t Runs() {
    return signal.Read([&] { return runs.size(); });
  }
  RunRecord Run(std::size_t i) {
    // at() throws when run i has not happened yet. The copied record also shares ownership of the
    // run's Context, which a test can therefore inspect after the run has ended.
    return signal.Read([&] { return runs.at(i); });
  }
};

class FakeTask : public IBackgroundTask {
 public:
  FakeTask(std::shared_ptr<Probe> probe, BackgroundTaskSettings settings, const IClock* clock)
      : probe_(std::move(probe)), settings_(std::move(settings)), clock_(clock) {}
  ~FakeTask() override {
    probe_->signal.Change([&] { probe_->destroyed = true; });
  }

  // The run is recorded before the body is called, so WaitForRuns(n) tells that the nth run has
  // begun, not that it has ended, and a run whose body throws still counts.
  void Run(const std::shared_ptr<Context>& ctx) override {
    std::size_t index = 0;
    probe_->signal.Change([&] {
      index = probe_->runs.size();
      probe_->runs.push_back({ctx, clock_->UTCnow()});
    });
    // Called without the lock: a body may block until the test releases it, and the test needs the
    // same Signal meanwhile.
    if (probe_->body) probe_->body(ctx, index);
  }
  BackgroundTaskSettings Settings() const override { return settings_; }

 private:
  std::shared_ptr<Probe> probe_;
  BackgroundTaskSettings settings_;
  const IClock* clock_;
};

// Whole seconds of a span of clock time; fails the test for a fraction.
std::int64_t Seconds(std::int64_t nanos) {
  EXPECT_EQ(nanos % kSecond, 0) << nanos;
  return nanos / kSecond;
}

class BackgroundTaskTest : public ::testing::Test {
 protected:
  BackgroundTaskTest() {
    // Logger and clock are put in place before the manager exists, because a worker started by a
    // registration logs and reads the time from its first moment.
    pair_.GetGCtx()->SetLog(&logger_);
    pair_.GetGCtx()->setClock(&clock_);
    // Each run gets its Context from this function, which reaches into the fixture; the workers
    // must therefore have stopped before the fixture's members go.
    manager_ = std::make_unique<BackgroundTaskManager>(pair_.GetGCtx(), [this] {
      return pair_.GetDeviceKeyProvider()->WorkerCtxAllowNoDeviceKey(Context::NONE);
    });
  }
  // Whatever a test left running is stopped; a second Shutdown is harmless.
  ~BackgroundTaskTest() override { manager_->Shutdown(ctx_); }

  std::shared_ptr<Probe> Register(const std::string& name, std::int64_t interval,
                                  std::int64_t jitter) {
    auto probe = std::make_shared<Probe>();
    manager_->RegisterTask(
        std::make_unique<FakeTask>(probe, BackgroundTaskSettings{name, interval, jitter}, &clock_));
    return probe;
  }

  // Members are destroyed in reverse order, so the logger and the clock, declared first, outlive
  // the global context and the manager that use them.
  WaitableLogger logger_;
  DeadlineClock clock_;
  const DeviceKey device_key_ = DeviceKey::KeyGen();
  GlobalContextWithDeviceKey pair_{std::make_unique<GlobalContext>(),
                                   std::make_unique<DeviceKeyProvider>(device_key_)};
  // Made once the context has its logger.
  std::unique_ptr<BackgroundTaskManager> manager_;
  std::shared_ptr<Context> ctx_ = Context::NewAnyThreadContext(Context::JB_SERVICE);
};

TEST_F(BackgroundTaskTest, FirstRunAfterTheJitterThenIntervalPlusJitterAfterEachRun) {
  const std::int64_t start = clock_.UTCnow();
  auto probe = Register("perf", 600, 15);

  const std::int64_t first = clock_.WaitForDeadline(1);
  // The clock stands still until the test sets it, so the distance from start to the first
  // deadline is exactly the jitter that was drawn.
  const std::int64_t jitter1 = Seconds(first - start);
  EXPECT_THAT(jitter1, AllOf(Ge(1), Le(15)));
  const auto waiting = logger_.With("waiting for " + std::to_string(jitter1) + "s before starting");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].level, LogLevel_Debug);
  EXPECT_THAT(waiting[0].text, HasSubstr("BackgroundTask: perf::workerLoop:"));
  EXPECT_EQ(probe->Runs(), 0u);

  // Setting the clock to the deadline itself, not beyond it, is enough for the run to start.
  clock_.Set(first);
  ASSERT_TRUE(probe->WaitForRuns(1));
  EXPECT_EQ(probe->Run(0).time, first);

  const std::int64_t second = clock_.WaitForDeadline(2);
  // With a drawn jitter of 7, the second deadline is 607 s after the first run, and taking off the
  // interval of 600 leaves 7.
  const std::int64_t jitter2 = Seconds(second - first) - 600;
  EXPECT_THAT(jitter2, AllOf(Ge(1), Le(15)));
  EXPECT_EQ(
      logger_.With("waiting for 600s with a jitter of " + std::to_string(jitter2) + "s").size(),
      1u);
  EXPECT_EQ(probe->Runs(), 1u);

  clock_.Set(second);
  ASSERT_TRUE(probe->WaitForRuns(2));
  EXPECT_EQ(probe->Run(1).time, second);

  // Every run has a fresh worker Context that carries the user's device key.
  const auto ctx1 = probe->Run(0).ctx;
  const auto ctx2 = probe->Run(1).ctx;
  // Both records keep their Contexts alive, so the second cannot have reused the first one's
  // address and unequal pointers do mean two objects.
  EXPECT_NE(ctx1, ctx2);
  for (const auto& ctx : {ctx1, ctx2}) {
    EXPECT_TRUE(ctx->IsWorkerThread());
    EXPECT_EQ(ctx->GetSrcApp(), Context::NONE);
    EXPECT_FALSE(ctx->IsCanceled());
    ASSERT_TRUE(ctx->HasDeviceKey());
    EXPECT_EQ(ctx->GetDeviceKey().PublicSigningKeyHex(), device_key_.PublicSigningKeyHex());
  }
}

// A step of the civil clock (a time server's correction) moves no run: set
// back an hour, the next run would wait that hour longer; set forward, it
// would start at once.
class BackgroundTaskCivilStepTest : public BackgroundTaskTest,
                                    public ::testing::WithParamInterface<int> {};

TEST_P(BackgroundTaskCivilStepTest, AStepOfTheCivilClockMovesNoRun) {
  // With no jitter the first run starts at once, the next 10 s after it.
  auto probe = Register("a", 10, 0);
  ASSERT_TRUE(probe->WaitForRuns(1));
  // The start without jitter counts as wait 1, so the wait for the 10 s interval is the second.
  // Stepping the clock before it began would not test a pending deadline.
  clock_.WaitForDeadline(2);
  clock_.StepCivilTime(std::chrono::hours(GetParam()));
  clock_.Advance(std::chrono::seconds(9));
  // That nothing ran can be told only once the worker has had its chance to react; read earlier,
  // the count could be 1 merely because the worker had not woken yet.
  ASSERT_TRUE(testing::WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::now() + kLimit));
  EXPECT_EQ(probe->Runs(), 1u) << "the step brought the run forward";
  // 9 s and 1 s make up the 10 s interval, so the run falls due exactly here whichever way the
  // civil clock was stepped.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(probe->WaitForRuns(2)) << "the step put the run off";
}

INSTANTIATE_TEST_SUITE_P(BackOrForward, BackgroundTaskCivilStepTest, testing::CivilSteps(),
                         testing::CivilStepName);

TEST_F(BackgroundTaskTest, ATriggerRunsTheTaskAtOnceAndRestartsTheSchedule) {
  const std::int64_t start = clock_.UTCnow();
  auto probe = Register("merkle", 21600, 3600);
  clock_.WaitForDeadline(1);

  manager_->TriggerTaskOnce("merkle");
  ASSERT_TRUE(probe->WaitForRuns(1));
  EXPECT_EQ(probe->Run(0).time, start);  // the clock never moved
  const std::int64_t next = clock_.WaitForDeadline(2);
  // The schedule counts from the triggered run, which took place at start: a jitter of 100 puts
  // the next deadline at start + 21700 s, whatever the abandoned first wait was for.
  EXPECT_THAT(Seconds(next - start) - 21600, AllOf(Ge(1), Le(3600)));

  ASSERT_EQ(logger_.With("Woke up because of TriggerOnce").size(), 1u);
  const auto notified = logger_.With("notifying worker thread");
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].level, LogLevel_Info);
  EXPECT_EQ(logger_.With("name: merkle").size(), 2u);  // register and trigger
}

TEST_F(BackgroundTaskTest, ATriggerDuringARunMakesTheTaskRunAgainRightAfter) {
  std::promise<void> entered;
  std::promise<void> release;
  // std::function needs a callable that can be copied, and a plain future cannot be, so the body
  // captures a shared one.
  auto release_future = release.get_future().share();
  auto probe = Register("sync", 600, 15);
  clock_.WaitForDeadline(1);
  // Set while the task waits: it runs only when triggered.
  probe->signal.Change([&] {
    probe->body = [&, release_future](const std::shared_ptr<Context>&, std::size_t i) {
      // Only the first run blocks. A second set_value on the same promise would throw.
      if (i != 0) return;
      entered.set_value();
      release_future.wait_for(kLimit);
    };
  });
  manager_->TriggerTaskOnce("sync");
  // Makes sure that the first run is inside its body, so the next trigger arrives during a run and
  // not during a wait.
  ASSERT_EQ(entered.get_future().wait_for(kLimit), std::future_status::ready);
  manager_->TriggerTaskOnce("sync");
  release.set_value();

  ASSERT_TRUE(probe->WaitForRuns(2));
  // Equal times show that the second run came from the trigger: its regular deadline lies at least
  // 601 s later and the clock never moved.
  EXPECT_EQ(probe->Run(1).time, probe->Run(0).time);
  EXPECT_EQ(logger_.With("Woke up because of TriggerOnce").size(), 2u);
}

TEST_F(BackgroundTaskTest, UnknownNamesAreOnlyLoggedAndDuplicateNamesRefused) {
  auto first = Register("a", 600, 15);
  clock_.WaitForDeadline(1);

  EXPECT_NO_THROW(manager_->TriggerTaskOnce("nope"));
  const auto not_found = logger_.With("task not found: nope");
  ASSERT_EQ(not_found.size(), 1u);
  EXPECT_EQ(not_found[0].level, LogLevel_Debug);

  auto duplicate = std::make_shared<Probe>();
  EXPECT_THAT(
      [&] {
        manager_->RegisterTask(
            std::make_unique<FakeTask>(duplicate, BackgroundTaskSettings{"a", 1, 1}, &clock_));
      },
      ThrowsInternalError<InternalError>(1, 106, "task already exists: a"));
  // The refused task was handed over by unique_ptr, so the refusal also destroys it.
  EXPECT_TRUE(duplicate->signal.Read([&] { return duplicate->destroyed; }));
  EXPECT_EQ(clock_.Waits(), 1u);  // no thread was started for it

  // The name still leads to the task registered first.
  manager_->TriggerTaskOnce("a");
  ASSERT_TRUE(first->WaitForRuns(1));
  EXPECT_EQ(duplicate->Runs(), 0u);

  EXPECT_THAT([&] { manager_->RegisterTask(nullptr); },
              ThrowsInternalError<ClientException>(1, 0, "RegisterTask: task is a nullptr"));
}

TEST_F(BackgroundTaskTest, ShutdownStopsEveryTaskAndRefusesFurtherCalls) {
  auto a = Register("a", 600, 15);
  auto b = Register("b", 21600, 3600);
  // While the clock stands still each worker gets no further than its first wait, so two recorded
  // waits mean that both threads are waiting.
  clock_.WaitForDeadline(2);

  manager_->Shutdown(ctx_);

  // Both threads have ended and both tasks are gone once Shutdown returns.
  EXPECT_EQ(logger_.With("shutdown, returning").size(), 2u);
  EXPECT_EQ(logger_.With("- workerLoop").size(), 2u);
  EXPECT_TRUE(a->signal.Read([&] { return a->destroyed; }));
  EXPECT_TRUE(b->signal.Read([&] { return b->destroyed; }));
  EXPECT_EQ(logger_.With("shutting down 2 tasks").size(), 1u);
  EXPECT_EQ(logger_.With("shutting down: a").size(), 1u);
  EXPECT_EQ(logger_.With("shutting down: b").size(), 1u);
  EXPECT_EQ(a->Runs() + b->Runs(), 0u);

  EXPECT_THAT([&] { Register("c", 600, 15); },
              ThrowsInternalError<ClientException>(1, 105, "RegisterTask: shutdown"));
  EXPECT_THAT([&] { manager_->TriggerTaskOnce("a"); },
              ThrowsInternalError<ClientException>(1, 105, "TriggerTaskOnce: shutdown"));
  manager_->Shutdown(ctx_);
  // Still one such line and none for 0 tasks: the repeated call returns without going through the
  // shutdown again.
  EXPECT_EQ(logger_.With("shutting down 2 tasks").size(), 1u);
  EXPECT_EQ(logger_.With("shutting down 0 tasks").size(), 0u);
}

TEST_F(BackgroundTaskTest, ShutdownCancelsARunInProgressAndWaitsForIt) {
  std::promise<void> entered;
  std::promise<void> canceled;
  auto canceled_future = canceled.get_future().share();
  // A plain bool is enough, since the worker writes it and the test reads it only after Shutdown
  // has waited for the run to end.
  bool saw_cancel = false;
  auto probe = Register("long", 600, 15);
  clock_.WaitForDeadline(1);
  probe->signal.Change([&] {
    probe->body = [&, canceled_future](const std::shared_ptr<Context>& ctx, std::size_t) {
      // Registered before entered is set, so the callback is in place by the time the test can
      // call Shutdown.
      ctx->AddCancelCallback("test", [&] { canceled.set_value(); });
      entered.set_value();
      saw_cancel = canceled_future.wait_for(kLimit) == std::future_status::ready;
    };
  });
  manager_->TriggerTaskOnce("long");
  ASSERT_EQ(entered.get_future().wait_for(kLimit), std::future_status::ready);

  manager_->Shutdown(ctx_);

  // Shutdown returned only after the run had seen its cancellation and ended.
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(probe->Run(0).ctx->IsCanceled());
  EXPECT_EQ(probe->Runs(), 1u);
}

TEST_F(BackgroundTaskTest, AFailingRunIsLoggedAndTheTaskRunsAgainAtItsNextDeadline) {
  auto probe = Register("flaky", 600, 15);
  const std::int64_t first = clock_.WaitForDeadline(1);
  probe->signal.Change([&] {
    probe->body = [](const std::shared_ptr<Context>&, std::size_t i) {
      if (i == 0) throw std::runtime_error("x");
    };
  });
  clock_.Set(first);
  // A second wait shows that the worker outlived the exception, and by then the failure has been
  // logged.
  const std::int64_t second = clock_.WaitForDeadline(2);
  const auto failed = logger_.With("unable to run task: x");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, LogLevel_Debug);

  clock_.Set(second);
  ASSERT_TRUE(probe->WaitForRuns(2));
  EXPECT_EQ(logger_.With("unable to run task").size(), 1u);
}

class BackgroundTaskRunnerTest : public ::testing::Test {
 protected:
  BackgroundTaskRunnerTest() {
    gctx_.SetLog(&logger_);
    gctx_.setClock(&clock_);
  }

  // The runner starts its worker when it is made, on the fixture's context and clock. There is no
  // manager here to stop it, so each test calls Shutdown itself.
  std::unique_ptr<BackgroundTaskRunner> MakeRunner(std::shared_ptr<Probe> probe,
                                                   std::int64_t interval, std::int64_t jitter) {
    return std::make_unique<BackgroundTaskRunner>(
        &gctx_, [this] { return provider_.WorkerCtxAllowNoDeviceKey(Context::NONE); },
        std::make_unique<FakeTask>(std::move(probe), BackgroundTaskSettings{"r", interval, jitter},
                                   &clock_));
  }

  WaitableLogger logger_;
  DeadlineClock clock_;
  GlobalContext gctx_;
  DeviceKeyProvider provider_{std::unique_ptr<DeviceKey>()};
  std::shared_ptr<Context> ctx_ = Context::NewAnyThreadContext(Context::NONE);
};

TEST_F(BackgroundTaskRunnerTest, ShutdownTwiceReturnsAtOnceTheSecondTime) {
  auto probe = std::make_shared<Probe>();
  auto runner = MakeRunner(probe, 600, 15);
  clock_.WaitForDeadline(1);
  runner->TriggerOnce(ctx_);
  ASSERT_TRUE(probe->WaitForRuns(1));
  // Without a device key in the provider the runs carry none.
  EXPECT_FALSE(probe->Run(0).ctx->HasDeviceKey());

  runner->Shutdown(ctx_);
  runner->Shutdown(ctx_);
  EXPECT_EQ(logger_.With("joining worker thread").size(), 1u);
  EXPECT_EQ(logger_.With("+ Shutdown").size(), 2u);
  EXPECT_EQ(logger_.With("shutdown, returning").size(), 1u);
}

TEST_F(BackgroundTaskRunnerTest, AnIntervalBeyondTheClocksRangeWaitsForEver) {
  auto probe = std::make_shared<Probe>();
  auto runner = MakeRunner(probe, std::numeric_limits<std::int64_t>::max(), 1);
  clock_.WaitForDeadline(1);
  // The first wait is for the jitter alone; the interval enters only after a run, so one is
  // triggered to reach it.
  runner->TriggerOnce(ctx_);
  // The interval is in seconds, so turning it into nanoseconds and adding it to the present time
  // would overflow 64 bits. The deadline stays at the greatest value instead of wrapping into the
  // past.
  EXPECT_EQ(clock_.WaitForDeadline(2), std::numeric_limits<std::int64_t>::max());
  runner->Shutdown(ctx_);
  EXPECT_EQ(probe->Runs(), 1u);
}

TEST_F(BackgroundTaskRunnerTest, JitterIsDrawnFromOneToTheBound) {
  struct Case {
    std::int64_t jitter;
    std::uint32_t low;
    std::uint32_t high;
  };
  // The bounds include the greatest 32-bit value, 4294967295. A jitter of 0 gives 0, as there is
  // nothing to draw between 1 and 0.
  const std::vector<Case> cases = {
      {1, 1, 1}, {15, 1, 15}, {3600, 1, 3600}, {4294967295LL, 1, 4294967295U}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jitter);
    auto probe = std::make_shared<Probe>();
    auto runner = MakeRunner(probe, 3600, c.jitter);
    for (int i = 0; i < 50; ++i) {
      EXPECT_THAT(runner->randJitter(), AllOf(Ge(c.low), Le(c.high)));
    }
    runner->Shutdown(ctx_);
  }
}

TEST_F(BackgroundTaskRunnerTest, AJitterOutsideThirtyTwoBitsEndsTheWorkerAndIsRefused) {
  // The nearest values outside the range on either side: 4294967296 is one more than 32 unsigned
  // bits hold, and a plain cast would turn it into 0 and -1 into 4294967295.
  for (std::int64_t jitter : {4294967296LL, -1LL}) {
    SCOPED_TRACE(jitter);
    auto probe = std::make_shared<Probe>();
    ::testing::internal::CaptureStderr();
    auto runner = MakeRunner(probe, 600, jitter);
    EXPECT_THROW(runner->randJitter(), gsl::narrowing_error);
    runner->Shutdown(ctx_);  // joins the worker, which has already ended
    // Read only after the worker is joined, so that its message is complete; the capture began
    // before the runner was made because the worker can fail as soon as it starts.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("jexobase: UNEXPECTED EXCEPTION in thread background_task: r: "));
    EXPECT_EQ(probe->Runs(), 0u);
  }
}

}  // namespace
}  // namespace jexobase::background_task
