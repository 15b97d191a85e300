#include "devicekeys/unconfirmed_device_posts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error_desc.h"
#include "core/jexo_app_manager_shutdown_exception.h"
#include "runtime/manager.h"
#include "runtime/secret_store_tasks.h"
#include "runtime/task.h"
#include "support/bounded_call.h"
#include "support/check_failure.h"
#include "support/heartbeat_pump.h"
#include "support/in_memory_secret_store.h"
#include "support/manual_clock.h"
#include "support/patience.h"
#include "support/recording_jexo_app.h"
#include "support/sign_out_notice.h"

namespace jexobase {
namespace {

using testing::SignOutNotice;

// A write or deletion of a device-key record: tells that it ran, and runs
// `during` inside its run.
class RecordTask final : public Task {
 public:
  RecordTask(bool flushable, std::atomic<bool>& ran, std::function<void()> during = {})
      : flushable_(flushable), ran_(ran), during_(std::move(during)) {}
  std::vector<std::unique_ptr<Task>> Run(TaskInput const&) override {
    ran_ = true;
    if (during_) during_();
    return {};
  }
  std::string GetType() const override { return "RecordTask"; }
  bool IsFlushable() const override { return flushable_; }
  bool CallsHostApp() const override { return false; }

 private:
  const bool flushable_;
  std::atomic<bool>& ran_;
  const std::function<void()> during_;
};

// What ends the queue a task was held back from.
enum class QueueEnd { kShutdown, kFailAwaitedTasks, kCutHostOff };

struct HeldBackEnd {
  const char* name;
  // The held-back task: a sign-out's deletion is flushable and queued
  // without waiting; a worker's write waits for its run.
  bool flushable;
  bool awaited;
  QueueEnd end;
  // Whether the task reaches the host once the task it was held back
  // behind has run.
  bool runs;
};

std::ostream& operator<<(std::ostream& out, const HeldBackEnd& end) { return out << end.name; }

// Two host objects of the process, each with a queue a host thread of its
// own runs: the first object's task of one record is inside its run when
// the second object's task of another record comes to run and is held
// back; then the second's queue is ended. A held-back task is a task of its
// queue: a shutdown flushes it once the first ran (waiting for that, as a
// flushable one must not be lost) and drops it otherwise; the cut-off drops
// it at once, with the first still running (an awaited one's waiter fails),
// never to be queued again when the first has run.
class HeldBackQueues : public ::testing::Test {
 protected:
  static std::shared_ptr<Context> hostCtx() {
    return Context::NewMainThreadContext(Context::JB_SERVICE);
  }
  // Whether the held queue refuses work now (its end has begun).
  bool heldQueueRefuses() {
    std::atomic<bool> unused{false};
    try {
      held_queue.PushTask(Context::NewWorkerThreadContext(Context::JB_SERVICE),
                          std::make_unique<RecordTask>(false, unused));
      return false;
    } catch (const JexoAppManagerShutdownException&) {
      return true;
    }
  }
  void end(QueueEnd how) {
    switch (how) {
      case QueueEnd::kShutdown:
        held_queue.Shutdown(hostCtx());
        return;
      case QueueEnd::kFailAwaitedTasks:
        held_queue.FailAwaitedTasks();
        return;
      case QueueEnd::kCutHostOff:
        held_queue.CutHostOff();
        return;
    }
  }

  // Runs the first object's task on its host thread, returning once it is
  // inside its run, where it stays until `release` is set; then it calls
  // `last`.
  std::future<void> runFirst(std::function<void()> last = {}) {
    std::promise<void> began;
    posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), running_queue, "first",
                std::make_unique<RecordTask>(true, first_ran,
                                             [&began, this, last] {
                                               began.set_value();
                                               released.wait();
                                               if (last) last();
                                             }),
                nullptr);
    std::future<void> host =
        std::async(std::launch::async, [this] { running_queue.ExecuteQueue(hostCtx(), false); });
    began.get_future().wait();
    return host;
  }

  // Queues the second object's task of another record as `row` says: a
  // worker's write waits for its run on a thread of its own, whose wait is
  // returned.
  std::optional<std::future<void>> queueHeld(const HeldBackEnd& row, std::atomic<bool>& ran) {
    auto held = std::make_unique<RecordTask>(row.flushable, ran);
    if (!row.awaited) {
      posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), held_queue, "second",
                  std::move(held), nullptr);
      return std::nullopt;
    }
    return std::async(std::launch::async, [this, task = std::move(held)]() mutable {
      posts.QueueAndWait(Context::NewWorkerThreadContext(Context::JB_SERVICE), held_queue, "second",
                         std::move(task), clock);
    });
  }
  // Neither run nor dropped, a task keeps its record's name pending: the
  // name's writes on other queues wait for it until they give up.
  static constexpr const char* kStillPending = "a task of the ended queue is still pending";

  ProcessDevicePosts process;
  UnconfirmedDevicePosts posts{process};
  testing::RecordingJexoApp app;
  testing::InMemorySecretStore store;
  testing::ManualClock clock;
  // Shared, as a queue that sets a task aside is (Manager::SetAside).
  std::shared_ptr<Manager> shared_running_queue = std::make_shared<Manager>(&app, &store);
  Manager& running_queue = *shared_running_queue;
  std::shared_ptr<Manager> shared_held_queue = std::make_shared<Manager>(&app, &store);
  Manager& held_queue = *shared_held_queue;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_ran{false};
};

class HeldBackTaskEndTest : public HeldBackQueues,
                            public ::testing::WithParamInterface<HeldBackEnd> {};

TEST_P(HeldBackTaskEndTest, TheQueuesEndFlushesOrFailsItAsAQueuedOne) {
  const HeldBackEnd& row = GetParam();
  std::future<void> first_host = runFirst();

  std::atomic<bool> held_ran{false};
  std::optional<std::future<void>> waiter = queueHeld(row, held_ran);
  testing::HeartbeatPump second_host([&] { held_queue.ExecuteQueue(hostCtx(), false); });
  ASSERT_TRUE(second_host.PumpUntil([&] { return process.TasksHeldBack() == 1; }));

  std::future<void> ending = std::async(std::launch::async, [&] { end(row.end); });
  const auto ready = [](const std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // The end has begun, or returned; an awaited task's waiter has failed,
  // with the first task still running.
  const bool ended_at_once = testing::HeartbeatPump([] {}).PumpUntil([&] {
    if (waiter) return ready(ending) && ready(*waiter);
    return ready(ending) || (row.runs && heldQueueRefuses());
  });
  EXPECT_TRUE(ended_at_once) << "the end waited for the task held back";
  EXPECT_FALSE(held_ran);
  release.set_value();
  first_host.get();
  ending.get();
  if (waiter) {
    EXPECT_ANY_THROW(waiter->get());
  }
  EXPECT_TRUE(first_ran);
  EXPECT_EQ(held_ran, row.runs) << (row.runs ? "the held-back task was lost" : "it ran");
  EXPECT_EQ(process.TasksHeldBack(), 0u);
  EXPECT_EQ(process.NamesKept(), 0u) << kStillPending;
}

INSTANTIATE_TEST_SUITE_P(
    EachEnd, HeldBackTaskEndTest,
    ::testing::Values(
        HeldBackEnd{"ASignOutsDeletionAtShutdown", true, false, QueueEnd::kShutdown, true},
        HeldBackEnd{"ATaskNotFlushableAtShutdown", false, false, QueueEnd::kShutdown, false},
        HeldBackEnd{"AnAwaitedWriteAtTheAwaitedTasksFailure", false, true,
                    QueueEnd::kFailAwaitedTasks, false},
        HeldBackEnd{"AnAwaitedWriteAtTheCutOff", false, true, QueueEnd::kCutHostOff, false},
        HeldBackEnd{"ASignOutsDeletionAtTheCutOff", true, false, QueueEnd::kCutHostOff, false},
        HeldBackEnd{"ATaskNotFlushableAtTheCutOff", false, false, QueueEnd::kCutHostOff, false}),
    [](const ::testing::TestParamInfo<HeldBackEnd>& info) { return info.param.name; });

// The host shuts the second object's queue down from inside the run of the
// task its held-back task waits for, on that task's own thread: the held
// task cannot come back before Shutdown returns, so Shutdown does not wait
// for it. When that run ends, nothing runs the queue any more: a flushable
// task is flushed there, as Shutdown's flush would have (a sign-out's
// deletion never lost), and an unflushable one is dropped; a waiter ends
// either way.
class HeldBackBehindShutdownsOwnThreadTest : public HeldBackTaskEndTest {};

TEST_P(HeldBackBehindShutdownsOwnThreadTest, ItsRunsEndFlushesItAsShutdownWould) {
  const HeldBackEnd& row = GetParam();
  std::future<void> first_host = runFirst([&] { held_queue.Shutdown(hostCtx()); });

  std::atomic<bool> held_ran{false};
  std::optional<std::future<void>> waiter = queueHeld(row, held_ran);
  testing::HeartbeatPump second_host([&] { held_queue.ExecuteQueue(hostCtx(), false); });
  ASSERT_TRUE(second_host.PumpUntil([&] { return process.TasksHeldBack() == 1; }));

  release.set_value();
  first_host.get();
  EXPECT_TRUE(first_ran);
  EXPECT_EQ(held_ran, row.runs) << (row.runs ? "the held-back task was lost" : "it ran");
  if (waiter) {
    ASSERT_TRUE(testing::HeartbeatPump([] {}).PumpUntil([&] {
      return waiter->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << "its waiter did not end";
    if (row.runs) {
      EXPECT_NO_THROW(waiter->get());
    } else {
      EXPECT_ANY_THROW(waiter->get());
    }
  }
  EXPECT_TRUE(heldQueueRefuses());
  EXPECT_EQ(process.TasksHeldBack(), 0u);
  EXPECT_EQ(process.NamesKept(), 0u) << kStillPending;
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, HeldBackBehindShutdownsOwnThreadTest,
    ::testing::Values(HeldBackEnd{"ASignOutsDeletion", true, false, QueueEnd::kShutdown, true},
                      HeldBackEnd{"AnAwaitedFlushableWrite", true, true, QueueEnd::kShutdown, true},
                      HeldBackEnd{"ATaskNotFlushable", false, false, QueueEnd::kShutdown, false},
                      HeldBackEnd{"AnAwaitedWrite", false, true, QueueEnd::kShutdown, false}),
    [](const ::testing::TestParamInfo<HeldBackEnd>& info) { return info.param.name; });

struct WaitingBehind {
  const char* name;
  // The task queued behind another of its record on the same queue.
  bool flushable;
  // The one it waits behind is itself held back behind the run on whose
  // thread the host shuts the queue down.
  bool behind_held_back;
  bool runs;
};

std::ostream& operator<<(std::ostream& out, const WaitingBehind& row) { return out << row.name; }

// A task of a record queued while another of the record is pending on the
// same queue waits outside the queue behind it; Shutdown flushes the one in
// front, and the one behind is still a task of the queue: flushed as a
// queued one would be, there where it is let go once the flush is over.
class WaitingBehindAtShutdownTest : public HeldBackQueues,
                                    public ::testing::WithParamInterface<WaitingBehind> {};

TEST_P(WaitingBehindAtShutdownTest, ShutdownFlushesItAsAQueuedOne) {
  const WaitingBehind& row = GetParam();
  std::optional<std::future<void>> first_host;
  if (row.behind_held_back) first_host = runFirst([&] { held_queue.Shutdown(hostCtx()); });

  std::atomic<bool> front_ran{false};
  std::atomic<bool> behind_ran{false};
  posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), held_queue, "second",
              std::make_unique<RecordTask>(true, front_ran), nullptr);
  posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), held_queue, "second",
              std::make_unique<RecordTask>(row.flushable, behind_ran), nullptr);
  if (first_host) {
    testing::HeartbeatPump second_host([&] { held_queue.ExecuteQueue(hostCtx(), false); });
    ASSERT_TRUE(second_host.PumpUntil([&] { return process.TasksHeldBack() == 1; }));
    release.set_value();
    first_host->get();
  } else {
    held_queue.Shutdown(hostCtx());
  }
  EXPECT_TRUE(front_ran);
  EXPECT_EQ(behind_ran, row.runs) << (row.runs ? "the task behind was lost" : "it ran");
  EXPECT_EQ(process.NamesKept(), 0u) << kStillPending;
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, WaitingBehindAtShutdownTest,
    ::testing::Values(WaitingBehind{"AFlushableOne", true, false, true},
                      WaitingBehind{"ATaskNotFlushable", false, false, false},
                      WaitingBehind{"AFlushableOneBehindOneHeldBackFromShutdownsOwnThread", true,
                                    true, true}),
    [](const ::testing::TestParamInfo<WaitingBehind>& info) { return info.param.name; });

// How the host destroys the second object's queue while the first
// object's task runs on its host thread.
enum class Destroyed {
  // Its task is still held back behind that run.
  kWhileHeldBack,
  // That run handed its task back to it (the host shut it down from inside
  // that run, so its take-back flushes it), and is ending another object's
  // task it handed back first.
  kWhileTheRunHandsBack,
  // Its task went back to the front of its queue, which nothing ran yet.
  kOnceBackInItsQueue,
};

struct DestroyedQueue {
  const char* name;
  Destroyed when;
};

std::ostream& operator<<(std::ostream& out, const DestroyedQueue& row) { return out << row.name; }

// The host may destroy a queue (a sign-out, a meeting left) while another
// host thread's run still holds one of its tasks back: that run never
// touches the queue once it is gone, and the task goes with it.
class DestroyedWhileHeldBackTest : public HeldBackQueues,
                                   public ::testing::WithParamInterface<DestroyedQueue> {};

TEST_P(DestroyedWhileHeldBackTest, TheRunHandingBackNeverTouchesIt) {
  const DestroyedQueue& row = GetParam();
  auto doomed = std::make_shared<Manager>(&app, &store);
  const bool shut_down = row.when == Destroyed::kWhileTheRunHandsBack;
  std::future<void> first_host = runFirst([&] {
    if (!shut_down) return;
    held_queue.Shutdown(hostCtx());
    doomed->Shutdown(hostCtx());
  });

  // Handed back first, it runs on the first object's host thread while the
  // host destroys the doomed queue.
  std::promise<void> inside_front;
  std::promise<void> destroyed;
  std::shared_future<void> gone = destroyed.get_future().share();
  std::atomic<bool> front_ran{false};
  posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), held_queue, "second",
              std::make_unique<RecordTask>(true, front_ran,
                                           [&] {
                                             inside_front.set_value();
                                             gone.wait();
                                           }),
              nullptr);
  std::atomic<bool> doomed_ran{false};
  posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), *doomed, "third",
              std::make_unique<RecordTask>(true, doomed_ran), nullptr);
  testing::HeartbeatPump second_host([&] {
    held_queue.ExecuteQueue(hostCtx(), false);
    doomed->ExecuteQueue(hostCtx(), false);
  });
  ASSERT_TRUE(second_host.PumpUntil([&] { return process.TasksHeldBack() == 2; }));

  if (row.when == Destroyed::kWhileHeldBack) doomed.reset();
  release.set_value();
  if (doomed) {
    if (shut_down) {
      inside_front.get_future().wait();
    } else {
      ASSERT_TRUE(
          testing::HeartbeatPump([] {}).PumpUntil([&] { return process.TasksHeldBack() == 0; }));
    }
    doomed.reset();
  }
  destroyed.set_value();
  first_host.get();
  if (!shut_down) held_queue.ExecuteQueue(hostCtx(), false);
  EXPECT_TRUE(front_ran);
  EXPECT_FALSE(doomed_ran) << "a task of the destroyed queue ran";
  EXPECT_EQ(process.TasksHeldBack(), 0u);
  EXPECT_EQ(process.NamesKept(), 0u) << kStillPending;
}

INSTANTIATE_TEST_SUITE_P(
    EachMoment, DestroyedWhileHeldBackTest,
    ::testing::Values(
        DestroyedQueue{"WhileItsTaskIsHeldBack", Destroyed::kWhileHeldBack},
        DestroyedQueue{"WhileTheRunHandsItsTaskBack", Destroyed::kWhileTheRunHandsBack},
        DestroyedQueue{"OnceItsTaskIsBackInItsQueue", Destroyed::kOnceBackInItsQueue}),
    [](const ::testing::TestParamInfo<DestroyedQueue>& info) { return info.param.name; });

// Where the host destroys a queue whose deletion another host thread's run
// took back and is deleting, while the host's store never answers that
// delete until the row lets it go.
enum class DestroyedDuringTheDelete {
  // On the host's main thread, while the other thread waits in the store.
  kOnTheMainThread,
  // From inside the store's delete itself, on the thread that runs it.
  kFromInsideTheDelete,
};

struct DestroyedInTheStore {
  const char* name;
  DestroyedDuringTheDelete where;
};

std::ostream& operator<<(std::ostream& out, const DestroyedInTheStore& row) {
  return out << row.name;
}

// A host call that does not return holds no destroy of the queue whose task
// it runs: the destroy returns, and the run's end, once the store answers,
// never touches freed memory.
class DestroyedWhileItsTakeBackDeletesTest
    : public HeldBackQueues,
      public ::testing::WithParamInterface<DestroyedInTheStore> {};

TEST_P(DestroyedWhileItsTakeBackDeletesTest, TheDestroyReturnsWhileTheStoreHoldsTheDelete) {
  const DestroyedInTheStore& row = GetParam();
  auto doomed = std::make_shared<Manager>(&app, &store);
  store.Set("third", {1});
  // Shut down from inside the first run, which holds its task back: the
  // flush cannot wait for it, and the take-back deletes it there.
  std::future<void> first_host = runFirst([&] { doomed->Shutdown(hostCtx()); });
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::promise<void> deleting;
  std::atomic<bool> destroyed_inside{false};
  store.DuringNextDelete([&] {
    deleting.set_value();
    if (row.where == DestroyedDuringTheDelete::kFromInsideTheDelete) {
      doomed.reset();
      destroyed_inside = true;
    }
    answered.wait();
  });
  posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), *doomed, "third",
              std::make_unique<SecretStoreDeleteTask>("third"), nullptr);
  doomed->ExecuteQueue(hostCtx(), false);
  ASSERT_EQ(process.TasksHeldBack(), 1u);

  release.set_value();
  deleting.get_future().wait();
  bool returned = true;
  if (row.where == DestroyedDuringTheDelete::kOnTheMainThread) {
    returned = testing::ReturnsWithin(
        std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience),
        [&] { doomed.reset(); }, [&] { answer.set_value(); });
  }
  if (returned) answer.set_value();
  first_host.get();
  EXPECT_TRUE(returned) << "the destroy waited for the store's delete";
  EXPECT_EQ(destroyed_inside, row.where == DestroyedDuringTheDelete::kFromInsideTheDelete);
  EXPECT_FALSE(store.Value("third")) << "the take-back did not delete the record";
  EXPECT_EQ(process.TasksHeldBack(), 0u);
  EXPECT_EQ(process.NamesKept(), 0u) << kStillPending;
}

INSTANTIATE_TEST_SUITE_P(
    EachPlace, DestroyedWhileItsTakeBackDeletesTest,
    ::testing::Values(
        DestroyedInTheStore{"OnTheMainThread", DestroyedDuringTheDelete::kOnTheMainThread},
        DestroyedInTheStore{"FromInsideTheDelete", DestroyedDuringTheDelete::kFromInsideTheDelete}),
    [](const ::testing::TestParamInfo<DestroyedInTheStore>& info) { return info.param.name; });

// A queue no shared pointer owns sets no task aside: its hand-back could
// not hold it, and its destroy would wait for the store's delete, which
// the host may never answer. The task it would hold back goes unrun.
TEST_F(HeldBackQueues, AQueueNobodySharesIsDestroyedWhateverTheStoreHolds) {
  const testing::KeptCheckFailures refused("no shared pointer owns");
  auto doomed = std::make_unique<Manager>(&app, &store);
  store.Set("third", {1});
  std::future<void> first_host = runFirst([&] { doomed->Shutdown(hostCtx()); });
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> deleting{false};
  store.DuringNextDelete([&] {
    deleting = true;
    answered.wait();
  });
  posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), *doomed, "third",
              std::make_unique<SecretStoreDeleteTask>("third"), nullptr);
  doomed->ExecuteQueue(hostCtx(), false);

  // The first run ends, taking back and deleting what it held back, if
  // anything: the store holds that delete.
  release.set_value();
  ASSERT_TRUE(testing::HeartbeatPump([] {}).PumpUntil([&] {
    return deleting || first_host.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  const bool returned = testing::ReturnsWithin(
      std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience),
      [&] { doomed.reset(); }, [&] { answer.set_value(); });
  if (returned) answer.set_value();
  first_host.get();
  EXPECT_TRUE(returned) << "the destroy waited for the store's delete";
  EXPECT_THAT(refused.failures(), ::testing::SizeIs(1));
  EXPECT_EQ(process.TasksHeldBack(), 0u);
  EXPECT_EQ(process.NamesKept(), 0u) << kStillPending;
}

// How a record's write, with a sign-out's deletion of the record waiting
// behind it on the same queue, goes unrun as the host takes the queue's
// owner down.
enum class WriteUnrun {
  // Shutdown's flush skips it: it is not flushable.
  kSkippedByTheFlush,
  // A run of the queue on another host thread, beside the flush, comes to it
  // while another object's task runs: the queue, shut down, refuses to set
  // it aside.
  kRefusedAsideBesideTheFlush,
  // Held back behind another object's run when the host shuts the queue
  // down: Shutdown drops it, as it is not flushable.
  kHeldBackAtShutdown,
  // A worker waits for it, held back behind another object's run, when the
  // owner's Uninit fails what waits for the host.
  kAwaitedAtTheAwaitedTasksFailure,
};

struct DeletionBehindAWrite {
  const char* name;
  WriteUnrun how;
};

std::ostream& operator<<(std::ostream& out, const DeletionBehindAWrite& row) {
  return out << row.name;
}

// The write dropped unrun takes the deletion waiting behind it: the host
// is told that the sign-out failed by the time the owner's Uninit (the
// awaited tasks' failure, Shutdown, the cut-off) returns, never left
// without a word.
class DeletionBehindAWriteAtShutdownTest
    : public HeldBackQueues,
      public ::testing::WithParamInterface<DeletionBehindAWrite> {};

TEST_P(DeletionBehindAWriteAtShutdownTest, TheNoticeBehindItFailsToTheHost) {
  const DeletionBehindAWrite& row = GetParam();
  const WriteUnrun how = row.how;
  const bool held_back =
      how == WriteUnrun::kHeldBackAtShutdown || how == WriteUnrun::kAwaitedAtTheAwaitedTasksFailure;
  std::optional<std::future<void>> first_host;
  if (how != WriteUnrun::kSkippedByTheFlush) first_host = runFirst();
  // The host the queue's owner reaches is the fixture's meeting app.
  const std::shared_ptr<Context> owners_ctx = Context::NewMainThreadContext(Context::JB_MEETING);
  const auto worker_ctx = [] { return Context::NewWorkerThreadContext(Context::JB_MEETING); };
  // In front of the write, Shutdown's flush stays inside it until the run
  // beside the flush has come to the write.
  std::promise<void> inside_front;
  std::promise<void> front_goes_on;
  std::atomic<bool> front_ran{false};
  if (how == WriteUnrun::kRefusedAsideBesideTheFlush) {
    held_queue.PushTask(worker_ctx(), std::make_unique<RecordTask>(true, front_ran, [&] {
                          inside_front.set_value();
                          front_goes_on.get_future().wait();
                        }));
  }
  std::atomic<bool> write_ran{false};
  auto write = std::make_unique<RecordTask>(false, write_ran);
  std::optional<std::future<void>> waiter;
  if (how == WriteUnrun::kAwaitedAtTheAwaitedTasksFailure) {
    waiter = std::async(std::launch::async, [&, task = std::move(write)]() mutable {
      posts.QueueAndWait(worker_ctx(), held_queue, "second", std::move(task), clock);
    });
  } else {
    posts.Queue(worker_ctx(), held_queue, "second", std::move(write), nullptr);
  }
  if (held_back) {
    testing::HeartbeatPump second_host([&] { held_queue.ExecuteQueue(owners_ctx, false); });
    ASSERT_TRUE(second_host.PumpUntil([&] { return process.TasksHeldBack() == 1; }));
  }
  const auto deletions = std::make_shared<AwaitedDeletions>();
  auto deletion = std::make_unique<SecretStoreDeleteTask>("second");
  deletions->Add(*deletion);
  posts.Queue(worker_ctx(), held_queue, "second", std::move(deletion), nullptr);
  ASSERT_EQ(deletions->Behind(std::make_unique<SignOutNotice>(deletions)), nullptr);

  if (how == WriteUnrun::kAwaitedAtTheAwaitedTasksFailure) held_queue.FailAwaitedTasks();
  if (how == WriteUnrun::kRefusedAsideBesideTheFlush) {
    std::future<void> shutdown =
        std::async(std::launch::async, [&] { held_queue.Shutdown(owners_ctx); });
    inside_front.get_future().wait();
    held_queue.ExecuteQueue(owners_ctx, false);
    front_goes_on.set_value();
    shutdown.get();
  } else {
    held_queue.Shutdown(owners_ctx);
  }
  held_queue.DropSetAside();
  held_queue.CutHostOff();
  const std::vector<ErrorDesc> errors = app.Errors();
  if (first_host) {
    release.set_value();
    first_host->get();
  }
  if (waiter) {
    EXPECT_ANY_THROW(waiter->get());
  }
  EXPECT_FALSE(write_ran);
  ASSERT_EQ(errors.size(), 1u) << "the host was not told the sign-out failed";
  EXPECT_THAT(errors[0].get_error_msg(), ::testing::HasSubstr("SignOutNotice failed"));
  EXPECT_EQ(process.TasksHeldBack(), 0u);
  EXPECT_EQ(process.NamesKept(), 0u) << kStillPending;
}

INSTANTIATE_TEST_SUITE_P(
    EachWay, DeletionBehindAWriteAtShutdownTest,
    ::testing::Values(DeletionBehindAWrite{"SkippedByTheFlush", WriteUnrun::kSkippedByTheFlush},
                      DeletionBehindAWrite{"RefusedAsideBesideTheFlush",
                                           WriteUnrun::kRefusedAsideBesideTheFlush},
                      DeletionBehindAWrite{"HeldBackAtShutdown", WriteUnrun::kHeldBackAtShutdown},
                      DeletionBehindAWrite{"AwaitedAtTheAwaitedTasksFailure",
                                           WriteUnrun::kAwaitedAtTheAwaitedTasksFailure}),
    [](const ::testing::TestParamInfo<DeletionBehindAWrite>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
