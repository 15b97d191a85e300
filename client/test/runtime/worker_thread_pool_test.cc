#include "runtime/worker_thread_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/client_exception.h"
#include "core/context_canceled_exception.h"
#include "core/exception_to_error_desc.h"
#include "core/host_wait_check.h"
#include "core/internal_error.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "core/meeting_left_exception.h"
#include "core/recording_logger.h"
#include "core/set_meeting_value_exception.h"
#include "runtime/jexo_app_logger.h"
#include "runtime/joinable_thread_pool.h"
#include "runtime/manager.h"
#include "runtime/worker_thread.h"
#include "support/call_log.h"
#include "support/in_memory_secret_store.h"
#include "support/internal_error_matchers.h"
#include "support/recording_jexo_app_service.h"
#include "support/thread_count.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;
using testing_util::waitForCancel;

using TaskFn = std::function<void(std::shared_ptr<Context> const&)>;

constexpr auto kLimit = testing_util::kHangLimit;

std::shared_ptr<Context> worker() { return Context::NewWorkerThreadContext(Context::JB_SERVICE); }

// Records what tasks saw, from any thread.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The messages of the pool's log lines, in order (the text between
// "<label>::<func>:<line>: " and the bracketed suffix).
std::vector<std::string> messages(testing::RecordingLogger const& logger) {
  std::vector<std::string> out;
  for (auto const& entry : logger.entries()) {
    std::string const& line = entry.line;
    auto start = line.find(": ");
    auto end = line.rfind(" [JB:");
    if (start == std::string::npos || end == std::string::npos || end < start) continue;
    out.push_back(line.substr(start + 2, end - start - 2));
  }
  return out;
}

std::size_t countOf(std::vector<std::string> const& v, std::string const& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

// A pool whose helper-thread map the tests may count.
class InspectablePool : public WorkerThread {
 public:
  using WorkerThread::WorkerThread;
  std::size_t HelperCount() {
    std::lock_guard<std::mutex> lock(helperMutex);
    return helperThreads.size();
  }
};

class WorkerThreadPoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<InspectablePool> makePool(std::uint64_t size) {
    return std::make_unique<InspectablePool>(&logger_, &manager_, Context::JB_SERVICE, size);
  }

  testing::RecordingLogger logger_;
  // Two tasks that can only finish together: each waits for the other to
  // have started, so they finish only when two workers run them at once.
  void runTwoThatFinishOnlyTogether(WorkerThreadPool& pool) {
    std::promise<void> a_started, b_started;
    auto a_seen = b_started.get_future().share();
    auto b_seen = a_started.get_future().share();
    auto a = pool.PushTask(worker(), [&](auto const&) {
      a_started.set_value();
      ASSERT_EQ(a_seen.wait_for(kLimit), std::future_status::ready);
    });
    auto b = pool.PushTask(worker(), [&](auto const&) {
      b_started.set_value();
      ASSERT_EQ(b_seen.wait_for(kLimit), std::future_status::ready);
    });
    a.get();
    b.get();
  }

  testing::RecordingJexoAppService app_;
  testing::InMemorySecretStore store_;
  Manager manager_{&app_, &store_};
};

TEST_F(WorkerThreadPoolTest, OneWorkerRunsTasksInPushOrderOneAtATime) {
  auto pool = makePool(1);
  pool->Start("service_thread");
  Journal journal;
  std::atomic<int> active{0};
  std::atomic<int> overlap{0};
  std::vector<std::future<void>> futures;
  for (std::string name : {"a", "b", "c"}) {
    futures.push_back(pool->PushTask(worker(), [&, name](std::shared_ptr<Context> const&) {
      if (++active > 1) ++overlap;
      journal.Add(name);
      --active;
    }));
  }
  for (auto& f : futures) f.get();
  pool->Stop();
  EXPECT_THAT(journal.Entries(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(overlap, 0);
}

TEST_F(WorkerThreadPoolTest, TasksPushedBeforeStartRunOnceWorkersExist) {
  auto pool = makePool(1);
  Journal journal;
  auto first = pool->PushTask(worker(), [&](auto const&) { journal.Add("early"); });
  auto second = pool->PushTask(worker(), [&](auto const&) { journal.Add("early too"); });
  pool->Start("jexobase_worker");
  first.get();
  second.get();
  pool->Stop();
  EXPECT_THAT(journal.Entries(), ElementsAre("early", "early too"));
}

TEST_F(WorkerThreadPoolTest, EveryWorkerServesTheQueue) {
  auto pool = makePool(2);
  pool->Start("service_thread");
  runTwoThatFinishOnlyTogether(*pool);
  pool->Stop();
}

// A pool grown for a burst gives its idle threads back: a thread busy with
// a task stays and finishes it, the pool never shrinks below the size it
// started with, and it grows again for the next burst.
TEST_F(WorkerThreadPoolTest, ShrinkToEndsOnlyIdleThreadsAndNeverBelowTheStartingSize) {
  auto pool = makePool(2);
  pool->Start("service_thread");
  const std::size_t started = testing::ThreadCount();
  pool->GrowTo(6);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  auto busy = pool->PushTask(worker(), [&](auto const&) {
    running.set_value();
    ASSERT_EQ(released.wait_for(kLimit), std::future_status::ready);
  });
  ASSERT_EQ(running.get_future().wait_for(kLimit), std::future_status::ready);

  // Threads that have not reached their wait yet are not idle: ask again
  // until every idle one is gone.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (testing::ThreadCount() > started && std::chrono::steady_clock::now() < deadline) {
    pool->ShrinkTo(0);
    std::this_thread::yield();
  }
  EXPECT_EQ(testing::ThreadCountOnceAtMost(started), started);
  EXPECT_EQ(busy.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the busy thread was ended under its task";

  // The one thread left besides the busy one serves the queue.
  Journal journal;
  pool->PushTask(worker(), [&](auto const&) { journal.Add("after the shrink"); }).get();
  release.set_value();
  busy.get();
  EXPECT_THAT(journal.Entries(), ElementsAre("after the shrink"));

  // Grown again, two tasks that can only finish together both run.
  pool->GrowTo(3);
  runTwoThatFinishOnlyTogether(*pool);
  pool->Stop();
}

TEST_F(WorkerThreadPoolTest, TaskRunsWithAWorkerCloneOfThePushersContext) {
  auto pool = makePool(1);
  pool->Start("jexobase_worker");
  auto caller = Context::NewMainThreadContext(Context::JB_MEETING);
  caller->SetBoolValue("flag", true);
  std::shared_ptr<Context> seen;
  pool->PushTask(caller, [&](std::shared_ptr<Context> const& ctx) { seen = ctx; }).get();
  ASSERT_NE(seen, nullptr);
  EXPECT_NE(seen, caller);
  EXPECT_TRUE(seen->IsWorkerThread());
  EXPECT_TRUE(caller->IsMainThread());
  EXPECT_EQ(seen->LogTrace(), caller->LogTrace());
  EXPECT_EQ(seen->GetSrcApp(), Context::JB_MEETING);
  EXPECT_EQ(seen->GetBoolValue("flag"), std::optional<bool>(true));
  caller->Cancel();
  EXPECT_FALSE(seen->IsCanceled());
  pool->Stop();
}

// An idle worker keeps nothing of the task it last ran: the task's Context
// and its function's captures are given back once it ends, while the pool
// lives on.
TEST_F(WorkerThreadPoolTest, AnIdleWorkerKeepsNothingOfItsLastTask) {
  auto pool = makePool(2);
  pool->Start("jexobase_worker");
  std::weak_ptr<Context> task_ctx;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> captured = held;
  pool->PushTask(worker(), [&task_ctx, held = std::move(held)](
                               std::shared_ptr<Context> const& ctx) { task_ctx = ctx; })
      .get();
  EXPECT_EQ(
      testing::CountOnceAtMost(
          [&] { return static_cast<std::size_t>(task_ctx.use_count() + captured.use_count()); }, 0),
      0U);
  pool->Stop();
}

TEST_F(WorkerThreadPoolTest, TaskPushedAfterStopNeverRunsAndItsFutureSaysWhy) {
  auto pool = makePool(1);
  pool->Start("jexobase_worker");
  pool->Stop();
  bool ran = false;
  auto future = pool->PushTask(worker(), [&](auto const&) { ran = true; });
  EXPECT_THAT([&] { future.get(); }, ::testing::ThrowsMessage<std::runtime_error>(
                                         "WorkerThreadPool task interrupted by shutdown"));
  EXPECT_FALSE(ran);
  auto logged = messages(logger_);
  EXPECT_EQ(countOf(logged, "not pushing task, worker thread already shutdown"), 1u);
  // The line carries the pool's label and the pusher's trace.
  bool labelled = false;
  for (auto const& e : logger_.entries()) {
    if (e.line.find("not pushing task") != std::string::npos) {
      labelled = e.line.rfind("WorkerThreadPool[JB_SERVICE]::PushTask:", 0) == 0 &&
                 e.level == LogLevel_Info;
    }
  }
  EXPECT_TRUE(labelled);
}

// A host thread that pushes after Stop, on a main-thread Context, gets the
// refusal's line at once, and the host may call back in from it: it comes
// with no lock of the pool held (the test build's check fails the test
// otherwise). Both ways of pushing are a row.
TEST_F(WorkerThreadPoolTest, ARefusalsLineReachesTheHostWithNoLockHeld) {
  JexoAppLogger host_logger(&manager_);
  InspectablePool pool(&host_logger, &manager_, Context::JB_SERVICE, 1);
  pool.Start("jexobase_worker");
  pool.Stop();
  auto const main = Context::NewMainThreadContext(Context::JB_SERVICE);
  struct Case {
    char const* name;
    std::function<void()> push;
    char const* line;
  };
  Case const cases[] = {
      {"a task", [&] { pool.PushTask(main, [](auto const&) {}); },
       "not pushing task, worker thread already shutdown"},
      {"a helper thread",
       [&] { EXPECT_THROW(pool.PushThread(main, [](auto const&) {}), ClientException); },
       "not pushing helper thread, worker thread already shutdown"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    app_.log().Clear();
    c.push();
    std::size_t reached = 0;
    for (testing::LogLine const& line : app_.Logs()) {
      if (line.line.find(c.line) != std::string::npos) ++reached;
    }
    EXPECT_EQ(reached, 1u);
  }
}

TEST_F(WorkerThreadPoolTest, StopCancelsTheRunningTaskAndDrainsTheQueueCancelled) {
  auto pool = makePool(1);
  pool->Start("service_thread");
  std::promise<void> long_started;
  std::shared_ptr<Context> long_ctx;
  auto long_task = pool->PushTask(worker(), [&](std::shared_ptr<Context> const& ctx) {
    long_ctx = ctx;
    long_started.set_value();
    waitForCancel(ctx);
  });
  long_started.get_future().wait();

  Journal journal;
  std::atomic<int> canceled_seen{0};
  for (int i = 0; i < 5; ++i) {
    pool->PushTask(worker(), [&, i](std::shared_ptr<Context> const& ctx) {
      if (ctx->IsCanceled()) ++canceled_seen;
      journal.Add(std::to_string(i));
    });
  }
  pool->Stop();

  // Stop returned after the whole queue ran, every queued task cancelled.
  EXPECT_THAT(journal.Entries(), ElementsAre("0", "1", "2", "3", "4"));
  EXPECT_TRUE(long_ctx->IsCanceled());
  EXPECT_EQ(canceled_seen, 5);
  long_task.get();

  auto logged = messages(logger_);
  EXPECT_EQ(countOf(logged, "shutdown set, but still draining tasks"), 5u);
  ASSERT_EQ(countOf(logged, "shutting down"), 1u);
  // "shutting down" comes after the last draining line.
  auto last_drain =
      std::find(logged.rbegin(), logged.rend(), "shutdown set, but still draining tasks");
  auto shutting = std::find(logged.rbegin(), logged.rend(), "shutting down");
  EXPECT_LT(shutting - logged.rbegin(), last_drain - logged.rbegin());
}

// Work queued behind a running task that waits (for a host answer, say)
// must not keep Stop waiting: each queued task waits on its own Context,
// which only the pool can reach.
TEST_F(WorkerThreadPoolTest, StopEndsQueuedTasksThatWaitOnTheirContext) {
  auto pool = makePool(1);
  pool->Start("service_thread");
  std::promise<void> first_started;
  std::vector<std::future<void>> tasks;
  tasks.push_back(pool->PushTask(worker(), [&](std::shared_ptr<Context> const& ctx) {
    first_started.set_value();
    waitForCancel(ctx);
    ctx->ThrowOnCanceled();
  }));
  first_started.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(pool->PushTask(worker(), [](std::shared_ptr<Context> const& ctx) {
      waitForCancel(ctx);
      ctx->ThrowOnCanceled();
    }));
  }
  auto stopped = std::async(std::launch::async, [&] { pool->Stop(); });
  ASSERT_EQ(stopped.wait_for(kLimit / 2), std::future_status::ready) << "Stop waits on the queue";
  for (auto& task : tasks) EXPECT_THROW(task.get(), ContextCanceledException);
}

// Work that Stop cancelled (the task running then, and those drained after
// it) ends as the pool's owner asked: its cancellation is no failure for the
// host to hear of. A task cancelled before Stop is still reported.
TEST_F(WorkerThreadPoolTest, OnlyACancellationBeforeStopReachesTheHost) {
  auto pool = makePool(1);
  pool->Start("service_thread");
  auto before = pool->PushTask(worker(), [](std::shared_ptr<Context> const& ctx) {
    ctx->Cancel();
    ctx->ThrowOnCanceled();
  });
  std::promise<void> started;
  auto running = pool->PushTask(worker(), [&](std::shared_ptr<Context> const& ctx) {
    started.set_value();
    waitForCancel(ctx);
    ctx->ThrowOnCanceled();
  });
  started.get_future().wait();
  auto drained =
      pool->PushTask(worker(), [](std::shared_ptr<Context> const& ctx) { ctx->ThrowOnCanceled(); });
  pool->Stop();
  for (auto* task : {&before, &running, &drained}) {
    EXPECT_THROW(task->get(), ContextCanceledException);
  }
  manager_.ExecuteQueue(Context::NewMainThreadContext(Context::NONE), false);
  EXPECT_EQ(app_.Errors().size(), 1u) << "only the cancellation before Stop is a failure";
}

// A task ended by its owner's take-down (a write its meeting's leave
// refused, an operation its meeting's shutdown gave up) reaches its future,
// but the host hears of no failure, Stop or no Stop; a refused write that
// is no take-down is still reported.
// How a pool's work may end: by its owner's take-down, or by a failure.
struct WorkEnding {
  const char* name;
  std::function<void()> raise;
  bool failure;
};

const std::vector<WorkEnding>& workEndings() {
  static const std::vector<WorkEnding> endings = {
      {"meeting left", [] { throw MeetingLeftException(); }, false},
      {"meeting shut down", [] { throw JexoAppMeetingShutdownException("GetMeetingValues"); },
       false},
      {"write refused", [] { throw SetMeetingValueException(); }, true},
  };
  return endings;
}

TEST_F(WorkerThreadPoolTest, ATakeDownReachesItsFutureButNotTheHost) {
  for (const WorkEnding& row : workEndings()) {
    SCOPED_TRACE(row.name);
    const std::size_t before = app_.Errors().size();
    auto pool = makePool(1);
    pool->Start("service_thread");
    auto task = pool->PushTask(worker(), [&](std::shared_ptr<Context> const&) { row.raise(); });
    EXPECT_THROW(task.get(), InternalError);
    pool->Stop();
    manager_.ExecuteQueue(Context::NewMainThreadContext(Context::NONE), false);
    EXPECT_EQ(app_.Errors().size() - before, row.failure ? 1U : 0U);
  }
}

// A helper thread's work ended by its owner's take-down is no failure
// either: its line is no error; a helper that fails otherwise still logs
// one.
TEST_F(WorkerThreadPoolTest, AHelperEndedByATakeDownLogsNoError) {
  const auto errors = [&] {
    const auto entries = logger_.entries();
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [](auto& e) { return e.level == LogLevel_Error; }));
  };
  for (const WorkEnding& row : workEndings()) {
    SCOPED_TRACE(row.name);
    const std::size_t before = errors();
    auto pool = makePool(1);
    pool->Start("service_thread");
    std::promise<void> ended;
    auto done = ended.get_future();
    struct Sentinel {
      std::promise<void>& ended;
      ~Sentinel() { ended.set_value(); }
    };
    auto sentinel = std::make_shared<Sentinel>(ended);
    pool->PushThread(worker(), [&, keep = std::move(sentinel)](auto const&) { row.raise(); });
    ASSERT_EQ(done.wait_for(kLimit), std::future_status::ready);
    pool->Stop();
    EXPECT_EQ(errors() - before, row.failure ? 1U : 0U);
  }
}

TEST_F(WorkerThreadPoolTest, FailingTaskReachesItsFutureAndTheHostAndTheNextTaskRuns) {
  auto pool = makePool(1);
  pool->Start("service_thread");
  auto failing = pool->PushTask(worker(), [](auto const&) { throw std::runtime_error("boom"); });
  bool next_ran = false;
  auto next = pool->PushTask(worker(), [&](auto const&) { next_ran = true; });
  // The next task first: by then the worker has let go of the failed task,
  // so the exception is freed on this thread. (Its reference count lives in
  // the uninstrumented C++ runtime, which ThreadSanitizer cannot follow.)
  next.get();
  EXPECT_THAT([&] { failing.get(); }, ::testing::ThrowsMessage<std::runtime_error>("boom"));
  pool->Stop();
  EXPECT_TRUE(next_ran);

  // The report waits in the host task queue until the host's Heartbeat.
  EXPECT_TRUE(app_.Errors().empty());
  manager_.ExecuteQueue(Context::NewMainThreadContext(Context::NONE), false);
  auto errors = app_.Errors();
  ASSERT_EQ(errors.size(), 1u);
  ErrorDesc expected =
      ExceptionToErrorDesc("workerLoop", std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(errors[0].get_error_code(), expected.get_error_code());
  EXPECT_EQ(errors[0].get_error_msg(), expected.get_error_msg());

  bool logged_error = false;
  for (auto const& e : logger_.entries()) {
    if (e.line.rfind("WorkerThreadPool[JB_SERVICE]::reportErr:", 0) == 0) {
      logged_error = e.level == LogLevel_Error;
    }
  }
  EXPECT_TRUE(logged_error);
}

TEST_F(WorkerThreadPoolTest, FailureAfterTheManagerShutDownIsStillOnlyLogged) {
  manager_.Shutdown(Context::NewMainThreadContext(Context::NONE));
  auto pool = makePool(1);
  pool->Start("service_thread");
  auto failing = pool->PushTask(worker(), [](auto const&) { throw 42; });
  pool->PushTask(worker(), [](auto const&) {}).get();
  EXPECT_THROW(failing.get(), int);
  pool->Stop();
  EXPECT_TRUE(app_.Errors().empty());
}

TEST_F(WorkerThreadPoolTest, StartAndStopMisuseIsRefused) {
  for (std::string name : {"", "jexobase_worker"}) {
    auto empty = makePool(0);
    EXPECT_THAT([&] { empty->Start(name); }, ::testing::ThrowsMessage<std::runtime_error>(
                                                 "cannot initialize an empty threadpool"));
  }
  auto never_started = makePool(1);
  EXPECT_THAT([&] { never_started->Stop(); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "Calling Stop on JoinableThreadPool that hasn't been started"));
  EXPECT_THAT([&] { never_started->Stop(); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "Calling Stop on JoinableThreadPool that has been already shut down"));

  auto pool = makePool(2);
  pool->Start("service_thread");
  pool->Stop();
  EXPECT_THAT([&] { pool->Stop(); }, ::testing::ThrowsMessage<std::runtime_error>(
                                         "Calling Stop on JoinableThreadPool that has been "
                                         "already shut down"));
}

TEST_F(WorkerThreadPoolTest, FinishedHelperThreadIsJoinedAndForgotten) {
  auto pool = makePool(1);
  pool->Start("jexobase_worker");
  // The helper's function copies all live on its thread by the time it
  // ends; the last one going means the helper has queued its clean-up.
  struct Sentinel {
    std::promise<void> gone;
    ~Sentinel() { gone.set_value(); }
  };
  auto sentinel = std::make_shared<Sentinel>();
  auto gone = sentinel->gone.get_future();
  std::shared_ptr<Context> helper_ctx;
  WorkerThreadPool::HelperToken id = 0;
  {
    id = pool->PushThread(worker(), [&, keep = std::move(sentinel)](
                                        std::shared_ptr<Context> const& ctx) { helper_ctx = ctx; });
  }
  ASSERT_EQ(gone.wait_for(kLimit), std::future_status::ready);
  // One worker: this task runs after the clean-up task.
  pool->PushTask(worker(), [](auto const&) {}).get();
  EXPECT_EQ(pool->HelperCount(), 0u);
  ASSERT_NE(helper_ctx, nullptr);
  EXPECT_TRUE(helper_ctx->IsWorkerThread());
  pool->CancelHelperThread(id);  // forgotten: nothing is cancelled
  EXPECT_FALSE(helper_ctx->IsCanceled());

  // The system hands the finished helper's thread id to the next thread at
  // once; the old handle must not reach the newer helper that may carry it.
  std::promise<std::shared_ptr<Context>> newer_ctx;
  auto newer = pool->PushThread(worker(), [&](std::shared_ptr<Context> const& ctx) {
    newer_ctx.set_value(ctx);
    waitForCancel(ctx);
  });
  auto newer_seen = newer_ctx.get_future().get();
  pool->CancelHelperThread(id);
  EXPECT_FALSE(newer_seen->IsCanceled());
  pool->StopHelperThread(newer);
  EXPECT_TRUE(newer_seen->IsCanceled());
  pool->Stop();
}

TEST_F(WorkerThreadPoolTest, AStaleCleanUpLeavesANewerHelperAlone) {
  // A helper stopped before its clean-up task ran; a newer helper (which may
  // carry the same thread id) must stay under the control of its own handle.
  auto pool = makePool(1);
  pool->Start("jexobase_worker");
  std::promise<void> open_gate;
  auto gate = open_gate.get_future().share();
  auto blocker = pool->PushTask(worker(), [gate](auto const&) { gate.wait(); });

  auto finished = pool->PushThread(worker(), [](auto const&) {});
  pool->StopHelperThread(finished);  // its clean-up now waits behind the gate

  std::atomic<bool> released{false};
  std::promise<std::shared_ptr<Context>> newer_ctx;
  auto newer = pool->PushThread(worker(), [&](std::shared_ptr<Context> const& ctx) {
    newer_ctx.set_value(ctx);
    while (!ctx->IsCanceled() && !released)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  auto newer_seen = newer_ctx.get_future().get();
  open_gate.set_value();
  blocker.get();

  auto stopping = std::async(std::launch::async, [&] { pool->StopHelperThread(newer); });
  bool const stopped = stopping.wait_for(kLimit) == std::future_status::ready;
  released = true;  // frees everything when the stop hung
  stopping.get();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(newer_seen->IsCanceled());
  EXPECT_EQ(pool->HelperCount(), 0u);
  pool->Stop();
}

TEST_F(WorkerThreadPoolTest, HelperThreadsCanBeCancelledAndStopped) {
  auto pool = makePool(1);
  pool->Start("jexobase_worker");
  std::atomic<int> ended{0};
  auto until_canceled = [&](std::shared_ptr<Context> const& ctx) {
    waitForCancel(ctx);
    if (ctx->IsCanceled()) ++ended;
  };
  auto stopped = pool->PushThread(worker(), until_canceled);
  auto canceled = pool->PushThread(worker(), until_canceled);
  EXPECT_EQ(pool->HelperCount(), 2u);

  pool->StopHelperThread(stopped);  // cancels and joins
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(pool->HelperCount(), 1u);

  pool->CancelHelperThread(canceled);  // the helper goes away by itself
  pool->Stop();
  EXPECT_EQ(ended, 2);
}

// A helper's cancel callbacks may reach the host, take a lock of their own
// or call back into the pool: CancelHelperThread runs them with no lock of
// the pool held (the test build's check fails the test otherwise). The
// helper may end and be forgotten while they run: a callback that joins it
// frees its handle, and the cancellation still completes soundly.
TEST_F(WorkerThreadPoolTest, CancelCallbacksRunWithNoLockOfThePoolHeld) {
  struct Case {
    char const* name;
    bool join_from_callback;
  };
  for (Case const c : {Case{"the callback reaches the host", false},
                       Case{"the helper ends and is forgotten meanwhile", true}}) {
    SCOPED_TRACE(c.name);
    auto pool = makePool(1);
    pool->Start("jexobase_worker");
    WorkerThreadPool::HelperToken token = 0;
    std::atomic<bool> called{false};
    std::promise<void> registered;
    auto on_cancel = [&] {
      testing::CheckNoLibraryMutexHeldForCallback("a helper's cancel callback");
      called = true;
      // With a lock held the join would deadlock; the check has failed the
      // test already.
      if (c.join_from_callback && HeldMutexCount() == 0) {
        pool->joinHelperThread(token);
        EXPECT_EQ(pool->HelperCount(), 0u);
      }
    };
    token = pool->PushThread(worker(), [&](std::shared_ptr<Context> const& ctx) {
      ctx->AddCancelCallback("probe", on_cancel);
      registered.set_value();
      waitForCancel(ctx);
    });
    registered.get_future().wait();
    pool->CancelHelperThread(token);
    EXPECT_TRUE(called);
    pool->Stop();
  }
}

TEST_F(WorkerThreadPoolTest, StopCancelsAndJoinsHelpersStillRunning) {
  auto pool = makePool(2);
  pool->Start("service_thread");
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    pool->PushThread(worker(), [&](std::shared_ptr<Context> const& ctx) {
      waitForCancel(ctx);
      if (ctx->IsCanceled()) ++ended;
    });
  }
  pool->Stop();
  EXPECT_EQ(ended, 3);
}

TEST_F(WorkerThreadPoolTest, FailingHelperIsOnlyLogged) {
  auto pool = makePool(1);
  pool->Start("jexobase_worker");
  pool->PushThread(worker(), [](auto const&) { throw std::runtime_error("side work broke"); });
  pool->PushThread(worker(), [](auto const&) { throw 7; });
  pool->PushThread(worker(), TaskFn());
  pool->Stop();
  auto logged = messages(logger_);
  EXPECT_EQ(countOf(logged, "helper thread failed with exception: side work broke"), 1u);
  EXPECT_EQ(countOf(logged, "helper thread failed with unknown exception"), 1u);
  std::size_t bad_call = 0;
  for (auto const& m : logged) {
    if (m.rfind("helper thread failed with exception: ", 0) == 0 &&
        m.find("side work") == std::string::npos) {
      ++bad_call;
    }
  }
  EXPECT_EQ(bad_call, 1u);
  manager_.ExecuteQueue(Context::NewMainThreadContext(Context::NONE), false);
  EXPECT_TRUE(app_.Errors().empty());
}

TEST_F(WorkerThreadPoolTest, PushThreadAfterStopIsRefused) {
  auto pool = makePool(1);
  pool->Start("jexobase_worker");
  pool->Stop();
  EXPECT_THAT(
      [&] { pool->PushThread(worker(), [](auto const&) {}); },
      ThrowsInternalError<ClientException>(
          2, 108, "PushThread: WorkerThreadPool helper thread generation interrupted by shutdown"));
  EXPECT_EQ(countOf(messages(logger_), "not pushing helper thread, worker thread already shutdown"),
            1u);
}

TEST_F(WorkerThreadPoolTest, NullManagerOrContextIsRefused) {
  EXPECT_THROW(WorkerThreadPool(&logger_, nullptr, Context::NONE, 1), InternalError);
  auto pool = makePool(1);
  EXPECT_THROW(pool->PushTask(nullptr, [](auto const&) {}), InternalError);
  EXPECT_THROW(pool->PushThread(nullptr, [](auto const&) {}), InternalError);
}

// A pool whose workers return at once; its own destructor joins them but
// leaves them in place, as if the owner had never called Stop, so that the
// base class's warning can be seen without the abort that would follow.
class UnstoppedPool : public JoinableThreadPool {
 public:
  using JoinableThreadPool::JoinableThreadPool;
  ~UnstoppedPool() override {
    for (auto& t : threads) t->join();
  }

 protected:
  void workerLoop() override {}
};

TEST(JoinableThreadPoolTest, DestroyingAStartedPoolThatWasNotStoppedWarns) {
  ::testing::internal::CaptureStderr();
  {
    UnstoppedPool pool(2);
    pool.Start("meeting_worker");
  }
  std::string const err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "WARNING: jexobase::JoinableThreadPool (name=\"meeting_worker\") was not joined\n"
            "Expect an ABORT in std::thread destructor\n");

  ::testing::internal::CaptureStderr();
  { UnstoppedPool never_started(1); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace jexobase
