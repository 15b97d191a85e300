/*
 * Tests the task queue and the host calls behind it by pushing small scripted tasks into a Manager
 * and reading what they left behind. Worker-context pushes wait in the queue until a run with a
 * main-thread context takes them, while main-thread tasks run at once. The scripted tasks write
 * their names to a shared probe when they run and when they are destroyed, and recording apps keep
 * the host calls, so a test can tell delivery, dropping and holding apart. Later tests cover
 * flushes, shutdown, the joining and leaving of meetings, completion futures and the choice of app
 * by source. Threads that push are joined, or known to have pushed, before results are read.
 */
#include "runtime/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/internal_error.h"
#include "core/jexo_app_manager_shutdown_exception.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "core/library_thread.h"
#include "runtime/common_tasks.h"
#include "runtime/log_task_with_res.h"
#include "runtime/meeting_task.h"
#include "runtime/secret_store_tasks.h"
#include "runtime/test_manager.h"
#include "support/before_host_call.h"
#include "support/direct_task_host.h"
#include "support/fake_meeting_app.h"
#include "support/in_memory_secret_store.h"
#include "support/internal_error_matchers.h"
#include "support/recording_jexo_app.h"
#include "support/recording_jexo_app_service.h"
#include "support/recording_jexo_phone_app.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "support/sign_out_notice.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

// What scripted tasks did, in order. Only the main thread touches it while
// tasks run; producers on other threads are joined before it is read.
struct Probe {
  // Names in the order the runs began; a task that throws is in here too.
  std::vector<std::string> ran;
  // Names in the order the tasks were freed. A name here but not in `ran` is a task that was
  // dropped without running.
  std::vector<std::string> destroyed;
  // Parallel to `ran`: entry i is the context that task i ran with, so an index found in one list
  // is valid in the other.
  std::vector<std::shared_ptr<Context>> contexts;
};

// A task whose behaviour is set through its public fields before it is pushed. It holds a bare
// pointer to the probe and writes to it even while being destroyed, so the probe must outlive the
// task and whichever queue owns it.
class ScriptedTask : public Task {
 public:
  ScriptedTask(std::string name, Probe* probe) : name_(std::move(name)), probe_(probe) {}
  ~ScriptedTask() override { probe_->destroyed.push_back(name_); }

  std::vector<std::unique_ptr<Task>> Run(TaskInput const&) override {
    probe_->ran.push_back(name_);
    probe_->contexts.push_back(ctx_);
    // Called after the name has been recorded, so a callback that throws still leaves its task in
    // `ran`. The throw also skips the follow-ups below.
    if (on_run) on_run();
    std::vector<std::unique_ptr<Task>> follow_ups;
    for (auto const& name : follow_up_names) {
      // Follow-ups get only a name: they are not flushable, ask for no delay and have no
      // follow-ups of their own, so the chain ends after one generation.
      follow_ups.push_back(std::make_unique<ScriptedTask>(name, probe_));
    }
    return follow_ups;
  }
  std::string GetType() const override { return "ScriptedTask:" + name_; }
  bool IsFlushable() const override { return flushable; }
  bool DelayDeallocate() override { return delay; }

  std::function<void()> on_run;
  std::vector<std::string> follow_up_names;
  bool flushable = false;
  bool delay = false;

 private:
  std::string name_;
  Probe* probe_;
};

// A meeting task with nothing to do, for tests about whether the queue accepts or drops it. It
// inherits the base constructors, so it is built from an app, a meeting and a participant.
class ScriptedMeetingTask : public MeetingTask {
 public:
  using MeetingTask::MeetingTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const&) override { return {}; }
};

// Tells its meeting's app the key is ready, as the meeting's own tasks
// make their host calls; `running` is set once its run has begun.
class KeyReadyTask : public MeetingTask {
 public:
  KeyReadyTask(IJexoMeetingApp* app, MeetingDesc const& desc, MeetingParticipant const& me,
               std::atomic<bool>& running)
      : MeetingTask(app, desc, me), running_(running) {}
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override {
    // Set before the app is looked up, so that a hook polling this flag can act after the run has
    // begun but before the host call.
    running_ = true;
    meetingApp(input)->OnMeetingKeyReady();
    return {};
  }

 private:
  // A reference to the test's own flag, which must stay alive until the task has run or been
  // dropped. It is atomic because a test may read it from a hook.
  std::atomic<bool>& running_;
};

std::shared_ptr<Context> mainCtx(Context::SourceApplication src = Context::NONE) {
  return Context::NewMainThreadContext(src);
}

std::shared_ptr<Context> workerCtx(Context::SourceApplication src = Context::NONE) {
  return Context::NewWorkerThreadContext(src);
}

// Gives each test a fresh Manager with a recording app and a secret store. Members are destroyed
// in reverse order, so `manager_` has to stay last: tasks it still holds write to `probe_` as they
// go, and it keeps pointers to `app_` and `store_`.
class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ScriptedTask> task(std::string const& name) {
    return std::make_unique<ScriptedTask>(name, &probe_);
  }
  // The default argument is evaluated at each call, so pushes that name no context each get a new
  // worker context rather than sharing one.
  void push(std::string const& name, std::shared_ptr<Context> ctx = workerCtx()) {
    manager_.PushTask(ctx, task(name));
  }

  Probe probe_;
  testing::RecordingJexoApp app_;
  testing::InMemorySecretStore store_;
  Manager manager_{&app_, &store_};
};

TEST_F(ManagerTest, WorkerTasksReachTheHostOnlyInsideTheQueueRunInOrder) {
  // Two producer threads, each pushing its own sequence.
  constexpr int kPerThread = 50;
  // Building a ScriptedTask only stores the probe's address, so the two producers do not write to
  // the probe. The first writes come from the queue run, after both have been joined.
  auto produce = [this](std::string const& prefix) {
    auto ctx = workerCtx();
    for (int i = 0; i < kPerThread; ++i) {
      manager_.PushTask(ctx, std::make_unique<ScriptedTask>(prefix + std::to_string(i), &probe_));
    }
  };
  std::thread a(produce, "a");
  std::thread b(produce, "b");
  a.join();
  b.join();
  // The pushes alone must not run anything, even with 100 tasks waiting.
  EXPECT_TRUE(probe_.ran.empty());

  EXPECT_TRUE(manager_.ExecuteQueue(mainCtx(), false));
  ASSERT_EQ(probe_.ran.size(), 2u * kPerThread);
  // Each producer's tasks keep their order.
  for (char const* prefix : {"a", "b"}) {
    std::vector<std::string> seen;
    for (auto const& name : probe_.ran) {
      // The producers may interleave freely, so only the order within one prefix is fixed. For
      // prefix "a" the filter keeps "a0", "a1" and so on, and the loop below expects exactly that
      // count upwards to "a49".
      if (name[0] == prefix[0]) seen.push_back(name);
    }
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[i], prefix + std::to_string(i));
  }
  // No task asked for a delay, so all of them are freed by the time the run returns.
  EXPECT_EQ(probe_.destroyed.size(), probe_.ran.size());
  // The return value tells whether the run delivered a task; the queue is empty by now, so it is
  // false.
  EXPECT_FALSE(manager_.ExecuteQueue(mainCtx(), false));
}

TEST_F(ManagerTest, PushesRacingTheQueueRunAreAllDelivered) {
  constexpr int kTasks = 200;
  std::promise<void> started;
  std::thread producer([&] {
    auto ctx = workerCtx();
    started.set_value();
    for (int i = 0; i < kTasks; ++i) {
      manager_.PushTask(ctx, std::make_unique<ScriptedTask>(std::to_string(i), &probe_));
    }
  });
  // Waits until the producer is running, so that the queue runs below have a chance to overlap its
  // pushes instead of finishing before the thread starts.
  started.get_future().wait();
  // How many tasks each of these runs finds depends on timing, possibly none, so their results are
  // not checked.
  for (int i = 0; i < 20; ++i) manager_.ExecuteQueue(mainCtx(), false);
  producer.join();
  // Runs after the join, so it takes whatever the racing runs missed. After it the count must be
  // exactly 200, and comparing entry i with the number i shows loss, duplicates and reordering
  // alike.
  manager_.ExecuteQueue(mainCtx(), false);
  ASSERT_EQ(probe_.ran.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(probe_.ran[i], std::to_string(i));
}

TEST_F(ManagerTest, PushFrontRunsBeforeEarlierTasks) {
  push("first");
  push("second");
  manager_.PushFrontTask(workerCtx(), task("urgent"));
  manager_.ExecuteQueue(mainCtx(), false);
  EXPECT_THAT(probe_.ran, ElementsAre("urgent", "first", "second"));
}

TEST_F(ManagerTest, FollowUpsRunInTheSameRunBehindQueuedTasksWithTheParentsContext) {
  auto parent_ctx = workerCtx();
  auto parent = task("parent");
  parent->follow_up_names = {"f1", "f2"};
  manager_.PushTask(parent_ctx, std::move(parent));
  // Pushed after the parent but before the run, so it is already waiting when the parent returns
  // its follow-ups. These go to the back, which gives parent, queued-before, f1, f2.
  push("queued-before");

  EXPECT_TRUE(manager_.ExecuteQueue(mainCtx(), false));
  EXPECT_THAT(probe_.ran, ElementsAre("parent", "queued-before", "f1", "f2"));
  // Entries 2 and 3 belong to f1 and f2. Comparing the pointers shows that they run with the very
  // context object the parent was pushed with, not an equal copy.
  EXPECT_EQ(probe_.contexts[2], parent_ctx);
  EXPECT_EQ(probe_.contexts[3], parent_ctx);
}

TEST_F(ManagerTest, MainThreadTasksRunAtOnceAndWorkerTasksWait) {
  manager_.PushOrRunTask(mainCtx(), task("main"));
  EXPECT_THAT(probe_.ran, ElementsAre("main"));
  // A task that runs at once is freed at once too, with no queue run needed.
  EXPECT_THAT(probe_.destroyed, ElementsAre("main"));

  manager_.PushOrRunTask(workerCtx(), task("worker"));
  EXPECT_THAT(probe_.ran, ElementsAre("main"));

  // The emplacing form builds the task from the arguments after the context and follows the same
  // rule: "now" reaches the app before the call returns, while "later" waits for the queue run.
  manager_.EmplaceOrRunTask<OnJexobaseLogTask>(mainCtx(), "now", LogLevel_Info);
  ASSERT_EQ(app_.Logs().size(), 1u);
  EXPECT_EQ(app_.Logs()[0].line, "now");
  manager_.EmplaceOrRunTask<OnJexobaseLogTask>(workerCtx(), "later", LogLevel_Info);
  EXPECT_EQ(app_.Logs().size(), 1u);

  manager_.ExecuteQueue(mainCtx(), false);
  EXPECT_THAT(probe_.ran, ElementsAre("main", "worker"));
  ASSERT_EQ(app_.Logs().size(), 2u);
  EXPECT_EQ(app_.Logs()[1].line, "later");
}

TEST_F(ManagerTest, FailingTasksAreReportedAndTheRunGoesOn) {
  auto internal = task("internal");
  internal->on_run = [] { throw InternalError(7001, "bad thing", EXT_CODE_NONE); };
  internal->delay = true;  // a failed task is destroyed all the same
  auto standard = task("standard");
  // Not an InternalError, so it takes the other reporting path: the message is kept, and the error
  // code becomes 1, as checked below.
  standard->on_run = [] { throw std::runtime_error("plain failure"); };
  manager_.PushTask(workerCtx(), std::move(internal));
  manager_.PushTask(workerCtx(), std::move(standard));
  push("next");

  EXPECT_TRUE(manager_.ExecuteQueue(mainCtx(), false));
  EXPECT_THAT(probe_.ran, ElementsAre("internal", "standard", "next"));
  // The failing task had asked to be kept, but that wish counts only for a run that ends normally;
  // otherwise this would be 1.
  EXPECT_EQ(manager_.NumDelayedTasks(), 0u);

  // Each failure is reported as an error and then as a log line. The pairs do not mix, because the
  // first failure is fully reported before the second task runs.
  EXPECT_THAT(app_.log().Ops(),
              ElementsAre("OnJexobaseError", "OnJexobaseLog", "OnJexobaseError", "OnJexobaseLog"));
  auto errors = app_.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].get_error_code(), 7001);
  EXPECT_EQ(errors[0].get_error_msg(), "bad thing");
  EXPECT_EQ(errors[1].get_error_code(), 1);
  EXPECT_EQ(errors[1].get_error_msg(), "plain failure");
  auto logs = app_.Logs();
  EXPECT_EQ(logs[0].line, errors[0].printf());
  EXPECT_EQ(logs[0].level, LogLevel_Error);
  EXPECT_EQ(logs[1].line, errors[1].printf());
}

TEST_F(ManagerTest, AFailureOfAMainThreadTaskIsReportedNotThrown) {
  auto failing = task("failing");
  failing->on_run = [] { throw InternalError(7001, "bad thing", EXT_CODE_NONE); };
  // This path has no queue run around it, so the catching and reporting must also happen where a
  // task is run directly; otherwise the caller would get the task's exception.
  EXPECT_NO_THROW(manager_.PushOrRunTask(mainCtx(), std::move(failing)));
  ASSERT_EQ(app_.Errors().size(), 1u);
  EXPECT_EQ(app_.Errors()[0].get_error_code(), 7001);
}

TEST_F(ManagerTest, DelayedTasksLiveForTheHoldTime) {
  auto kept = task("kept");
  kept->delay = true;
  manager_.PushTask(workerCtx(), std::move(kept));
  manager_.ExecuteQueue(mainCtx(), false);
  EXPECT_THAT(probe_.ran, ElementsAre("kept"));
  // The task has run but is not freed: the Manager moved it to its delayed tasks and still owns
  // it.
  EXPECT_TRUE(probe_.destroyed.empty());
  EXPECT_EQ(manager_.NumDelayedTasks(), 1u);

  // Within the default 30 s an empty run keeps it.
  EXPECT_FALSE(manager_.ExecuteQueue(mainCtx(), false));
  EXPECT_EQ(manager_.NumDelayedTasks(), 1u);

  // With no hold time, the first run that starts a millisecond later or more
  // releases it, even when that run finds the queue empty.
  manager_.SetTaskDelayMs(std::chrono::milliseconds(0));
  // Taken after the task was put aside, so once 2 ms have passed from here at least as much has
  // passed since the hold began. The loop polls the clock until then, which leaves a margin over
  // the one millisecond needed.
  auto const delayed_at = std::chrono::system_clock::now();
  while (std::chrono::system_clock::now() - delayed_at < std::chrono::milliseconds(2)) {
  }
  EXPECT_FALSE(manager_.ExecuteQueue(mainCtx(), false));
  EXPECT_EQ(manager_.NumDelayedTasks(), 0u);
  EXPECT_THAT(probe_.destroyed, ElementsAre("kept"));
}

TEST_F(ManagerTest, AFlushDeliversOnlyFlushableTasks) {
  auto flushable = task("flushable");
  flushable->flushable = true;
  push("plain");
  manager_.PushTask(workerCtx(), std::move(flushable));

  // The second argument makes this run a flush. It returns true because one task was delivered,
  // although another was skipped.
  EXPECT_TRUE(manager_.ExecuteQueue(mainCtx(), true));
  EXPECT_THAT(probe_.ran, ElementsAre("flushable"));
  // Skipping also frees the task. "plain" comes first because it was ahead in the queue and was
  // freed at its turn, before the flushable task ran.
  EXPECT_THAT(probe_.destroyed, ElementsAre("plain", "flushable"));
  auto logs = app_.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].line, "flushing queue, skipping non-flushable task: ScriptedTask:plain");
  EXPECT_EQ(logs[0].level, LogLevel_Info);
}

TEST_F(ManagerTest, AFlushOfOnlySkippedTasksReportsNothingRan) {
  push("plain");
  // The return value counts delivered tasks, not removed ones: the queue held a task and is empty
  // afterwards, yet the result is false.
  EXPECT_FALSE(manager_.ExecuteQueue(mainCtx(), true));
  EXPECT_TRUE(probe_.ran.empty());
}

TEST_F(ManagerTest, AFlushOfOneSourceLeavesEveryOtherTaskQueuedInOrder) {
  auto own_flushable = task("mail-flushable");
  own_flushable->flushable = true;
  own_flushable->follow_up_names = {"mail-follow-up"};
  // Tasks of other sources are placed before, and after, the mail tasks, so the test would notice
  // if the flush disturbed either end of the queue.
  push("service-result", workerCtx(Context::JB_SERVICE));
  push("mail-plain", workerCtx(Context::JB_JXMAIL));
  manager_.PushTask(workerCtx(Context::JB_JXMAIL), std::move(own_flushable));
  push("voicemail-result", workerCtx(Context::JB_VOICEMAIL));

  EXPECT_TRUE(manager_.FlushTasksOf(mainCtx(Context::JB_JXMAIL), Context::JB_JXMAIL));
  // The follow-up is the flushed object's too, and not flushable.
  EXPECT_THAT(probe_.ran, ElementsAre("mail-flushable"));
  // The flushed source's tasks are all gone: one skipped, one run, and the follow-up skipped last.
  // The follow-up counts as mail because it inherits its parent's context. Neither task of the
  // other sources appears here.
  EXPECT_THAT(probe_.destroyed, ElementsAre("mail-plain", "mail-flushable", "mail-follow-up"));

  EXPECT_TRUE(manager_.ExecuteQueue(mainCtx(), false));
  // The list still begins with the flushed task from before. What the later run adds is the other
  // sources' tasks, in the order they were pushed.
  EXPECT_THAT(probe_.ran, ElementsAre("mail-flushable", "service-result", "voicemail-result"));
}

// Flushed on one of the library's threads (a take-down the reaper carries
// out), the object's tasks run none of their host calls there, and none is
// left for the host's thread to hand the app that holds the slot next; the
// others stay queued in order.
TEST_F(ManagerTest, AFlushOfOneSourceOnTheReapersThreadDropsItsTasks) {
  auto own_flushable = task("mail-flushable");
  own_flushable->flushable = true;
  push("service-result", workerCtx(Context::JB_SERVICE));
  push("mail-plain", workerCtx(Context::JB_JXMAIL));
  manager_.PushTask(workerCtx(Context::JB_JXMAIL), std::move(own_flushable));

  std::thread([&] {
    // The mark is set inside the new thread, so the test's own thread stays unmarked and can still
    // run the queue as the host's thread further down.
    LibraryThread::MarkCurrent(LibraryThread::Role::kJoinedByNothing);
    // The context is a main-thread one, just like that of the flush in the test above which did
    // deliver. Here the thread itself makes the difference, and false means that nothing was
    // delivered.
    EXPECT_FALSE(manager_.FlushTasksOf(mainCtx(Context::JB_JXMAIL), Context::JB_JXMAIL));
  }).join();
  EXPECT_TRUE(probe_.ran.empty());
  // Both mail tasks are freed without running. Being flushable does not save the second one, since
  // its run could make host calls on the wrong thread.
  EXPECT_THAT(probe_.destroyed, ElementsAre("mail-plain", "mail-flushable"));

  EXPECT_TRUE(manager_.ExecuteQueue(mainCtx(), false));
  EXPECT_THAT(probe_.ran, ElementsAre("service-result"));
}

// What of a sign-out an object's tasks hold when a flush of them on the
// reaper's thread drops them.
struct DroppedOnTheReaper {
  const char* name;
  // The notice waits behind a deletion queued among them; else the
  // deletion went unrun earlier and the notice was handed to the queue on
  // its own.
  bool behind_a_deletion;
};

// Lets the test framework print a failing row by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const DroppedOnTheReaper& row) {
  return out << row.name;
}

class ManagerReaperFlushNoticeTest : public ::testing::TestWithParam<DroppedOnTheReaper> {};

// Dropped where the host is not reached, the sign-out's notice is kept,
// failing, and the host hears it once, at the owner's cut-off on its
// thread: never a word lost, nothing told on the reaper's.
TEST_P(ManagerReaperFlushNoticeTest, TheNoticeFailsToTheHostAtTheCutOffOnItsThread) {
  testing::RecordingJexoAppService service;
  testing::RecordingJxmailApp jxmail;
  testing::InMemorySecretStore store;
  Manager manager(&service, &store);
  // The Manager is built on the service app, so the mail app needs its own slot. Reports made with
  // a mail context then go to `jxmail`, which is where the notice's failure is looked for.
  manager.SetJxmailApp(&jxmail);
  const auto deletions = std::make_shared<AwaitedDeletions>();
  auto deletion = std::make_unique<SecretStoreDeleteTask>("record");
  // The deletion has to be registered while the test still owns it, because the branch below moves
  // or frees it.
  deletions->Add(*deletion);
  if (GetParam().behind_a_deletion) {
    manager.PushTask(workerCtx(Context::JB_JXMAIL), std::move(deletion));
    // A null result means the notice was taken in to wait behind the queued deletion, so the
    // caller has nothing left to push.
    ASSERT_EQ(deletions->Behind(std::make_unique<testing::SignOutNotice>(deletions, true)),
              nullptr);
  } else {
    // Freeing the deletion unrun leaves nothing to wait for, so Behind hands the notice back and
    // the test must queue it itself.
    deletion.reset();
    std::unique_ptr<Task> notice =
        deletions->Behind(std::make_unique<testing::SignOutNotice>(deletions, true));
    ASSERT_NE(notice, nullptr);
    manager.PushTask(workerCtx(Context::JB_JXMAIL), std::move(notice));
  }

  std::thread([&] {
    LibraryThread::MarkCurrent(LibraryThread::Role::kJoinedByNothing);
    EXPECT_FALSE(manager.FlushTasksOf(mainCtx(Context::JB_JXMAIL), Context::JB_JXMAIL));
  }).join();
  EXPECT_TRUE(jxmail.Errors().empty()) << "the host was called on the reaper's thread";
  EXPECT_TRUE(manager.NoticesLeft()) << "the sign-out's notice went with the dropped tasks";
  // The kept notice is not an ordinary queued task: a normal run on the host's thread finds
  // nothing to deliver, and it remains for the cut-off.
  EXPECT_FALSE(manager.ExecuteQueue(mainCtx(), false));

  manager.CutHostOff();
  const std::vector<ErrorDesc> errors = jxmail.Errors();
  ASSERT_EQ(errors.size(), 1u) << "the sign-out's failure went unheard or was told twice";
  EXPECT_THAT(errors[0].get_error_msg(), HasSubstr("SignOutNotice failed"));
}

// Both rows go through the same checks, so the host must hear the same single failure however the
// notice was waiting. The row's name becomes the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(Dropped, ManagerReaperFlushNoticeTest,
                         ::testing::Values(DroppedOnTheReaper{"BehindADeletion", true},
                                           DroppedOnTheReaper{"HandedInOnItsOwn", false}),
                         [](const ::testing::TestParamInfo<DroppedOnTheReaper>& info) {
                           return info.param.name;
                         });

TEST_F(ManagerTest, ShutdownFlushesRefusesFurtherWorkAndHappensOnce) {
  auto log_line = task("flushable");
  log_line->flushable = true;
  // The flushed task runs while the shutdown is already in force, so pushing this follow-up is
  // refused. The refusal surfaces as an error report to the app and not as an exception out of
  // Shutdown.
  log_line->follow_up_names = {"refused-follow-up"};
  manager_.PushTask(workerCtx(), std::move(log_line));
  push("dropped");

  EXPECT_TRUE(manager_.Shutdown(mainCtx()));
  EXPECT_THAT(probe_.ran, ElementsAre("flushable"));
  // The follow-up of a flushed task is refused and reported.
  ASSERT_EQ(app_.Errors().size(), 1u);
  EXPECT_THAT(app_.Errors()[0].get_error_msg(),
              HasSubstr("aborted because the manager has been shutdown"));

  std::unique_ptr<Task> late = task("late");
  // A refused push throws before taking the task over. `std::move` is only a cast, so the pointer
  // keeps its task and the caller can still use it.
  EXPECT_THAT([&] { manager_.PushTask(workerCtx(), std::move(late)); },
              ThrowsInternalError<JexoAppManagerShutdownException>(
                  1, 145, "ScriptedTask:late aborted because the manager has been shutdown"));
  EXPECT_NE(late, nullptr);  // still with the caller
  EXPECT_THROW(manager_.PushFrontTask(workerCtx(), task("late-front")),
               JexoAppManagerShutdownException);

  // A second call is treated as a mistake of the caller and throws, where it could have passed as
  // a harmless repeat. Its exception type differs from the one that refused pushes get.
  EXPECT_THAT([&] { manager_.Shutdown(mainCtx()); },
              ThrowsInternalError<ClientException>(
                  1, 145, "Shutdown: Programming error, manager already shutdown"));

  // Main-thread tasks still run after the shutdown.
  manager_.PushOrRunTask(mainCtx(), task("main-after"));
  EXPECT_THAT(probe_.ran, ElementsAre("flushable", "main-after"));
}

// A task that only signals its producer, which may live on any thread.
class HandledTask : public Task {
 public:
  // The flag is fixed at construction, and the test keeps its own copy beside the future to know
  // later how this task should have ended.
  explicit HandledTask(bool flushable) : flushable_(flushable) {}
  std::vector<std::unique_ptr<Task>> Run(TaskInput const&) override { return {}; }
  std::string GetType() const override { return "HandledTask"; }
  bool IsFlushable() const override { return flushable_; }

 private:
  bool flushable_;
};

TEST(ManagerShutdownRaceTest, EveryPushAcceptedBeforeShutdownIsFlushedOrReleased) {
  // Producers push until they are refused while the main thread shuts the
  // Manager down. Once Shutdown has returned, every accepted task has been
  // delivered (flushable) or dropped with its waiter woken (non-flushable),
  // and nothing is left for a later run.
  constexpr int kRounds = 400;
  constexpr int kProducers = 3;
  testing::RecordingJexoApp app;
  testing::InMemorySecretStore store;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new Manager for each round, since one that was shut down refuses pushes for good. The app
    // and the store are shared by all rounds.
    Manager manager(&app, &store);
    std::atomic<int> accepted{0};
    // The outer vector gets its full size before the threads start, and each producer appends only
    // to its own entry, so no lock is needed. The main thread reads the entries after joining the
    // producers.
    std::vector<std::vector<std::pair<bool, std::future<void>>>> waiters(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        auto ctx = workerCtx();
        for (int i = 0;; ++i) {
          // Alternates within a producer and starts differently between neighbours: producer 0
          // begins with a flushable task, producer 1 with a non-flushable one. The shutdown
          // therefore meets a mix of both kinds.
          bool const flushable = (i + p) % 2 == 0;
          auto t = std::make_unique<HandledTask>(flushable);
          // The future has to be taken before the push, which moves the task away.
          std::future<void> handled = t->SetupOnTaskHandled();
          try {
            manager.PushTask(ctx, std::move(t));
          } catch (JexoAppManagerShutdownException const&) {
            // The refused task's future is dropped here without being recorded, so `waiters` holds
            // accepted pushes only.
            return;
          }
          waiters[p].emplace_back(flushable, std::move(handled));
          ++accepted;
        }
      });
    }
    while (accepted < kProducers) std::this_thread::yield();
    // The wait above makes sure that at least three pushes were accepted, possibly all by one
    // producer, so the shutdown starts against producers already at work.
    manager.Shutdown(mainCtx());
    for (auto& producer : producers) producer.join();

    int pending = 0;
    int wrong = 0;
    for (auto& of_producer : waiters) {
      for (auto& [flushable, handled] : of_producer) {
        // A zero timeout only asks for the state. By now nothing will run or free tasks any more,
        // so a future that is not ready would leave a real waiter blocked for good.
        if (handled.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          ++pending;
          continue;
        }
        bool delivered = true;
        // A task that was run completes its future normally. One freed without running breaks its
        // promise, which wakes the waiter with a `std::future_error`. That tells delivered from
        // dropped.
        try {
          handled.get();
        } catch (std::future_error const&) {
          delivered = false;
        }
        // Flushable tasks must have been delivered and the others dropped; either mismatch counts
        // as wrong.
        if (delivered != flushable) ++wrong;
      }
    }
    ASSERT_EQ(pending, 0);
    ASSERT_EQ(wrong, 0);
    ASSERT_FALSE(manager.ExecuteQueue(mainCtx(), false));
  }
}

TEST_F(ManagerTest, QueueRunsAreRefusedOffTheMainThread) {
  // Builds the expected message for the function that refuses. The text between the brackets is
  // not compared, only the function's name at the start and the reason at the end.
  auto main_thread_error = [](std::string const& site) {
    return ::testing::AllOf(StartsWith(site + "("),
                            EndsWith("): must be called from the main thread"));
  };
  // The calls are made from the test's own thread throughout, so it is the kind of context that is
  // refused. An any-thread context is not enough either.
  for (auto const& ctx : {workerCtx(), Context::NewAnyThreadContext(Context::NONE)}) {
    EXPECT_THAT([&] { manager_.ExecuteQueue(ctx, false); },
                ThrowsInternalError<InternalError>(1, 64, main_thread_error("doExecuteQueue")));
    std::unique_ptr<Task> t = task("t");
    EXPECT_THAT(
        [&] { manager_.RunTaskOnMainThread(ctx, t); },
        ThrowsInternalError<InternalError>(1, 64, main_thread_error("RunTaskOnMainThread")));
  }
  EXPECT_TRUE(probe_.ran.empty());

  // Shutdown off the main thread leaves the Manager shut down and unflushed.
  push("never");
  // The call throws, yet the next push is refused with the shutdown exception: the Manager is
  // marked as shut down before the thread check fails.
  EXPECT_THROW(manager_.Shutdown(workerCtx()), InternalError);
  EXPECT_THROW(push("refused"), JexoAppManagerShutdownException);
  EXPECT_TRUE(probe_.ran.empty());
}

// A meeting, and the local user's participant in it.
MeetingDesc aMeeting() {
  MeetingDesc desc;
  desc.meeting_id = "m1";
  desc.meeting_uuid = "uuid-1";
  return desc;
}

// Returns the same values at each call, so two tests, or two copies in one test, name the same
// participant.
MeetingParticipant aParticipant() {
  MeetingParticipant me;
  me.hardware_id = "hw";
  me.unique_id = 7;
  return me;
}

TEST_F(ManagerTest, MeetingTasksOfALeftMeetingAreRefusedUntilItIsJoinedAgain) {
  testing::FakeMeetingApp meeting_app;
  const MeetingDesc desc = aMeeting();
  const MeetingParticipant me = aParticipant();
  MeetingParticipant other = me;
  // Differs from `me` in this one field, which is thus enough to make it a separate instance of
  // the meeting.
  other.unique_id = 8;

  manager_.ShutdownMeeting(desc, me);
  std::unique_ptr<Task> refused = std::make_unique<ScriptedMeetingTask>(&meeting_app, desc, me);
  EXPECT_THAT([&] { manager_.PushTask(workerCtx(), std::move(refused)); },
              ThrowsInternalError<JexoAppMeetingShutdownException>(
                  1, 10, "MeetingTask aborted because the meeting has been shutdown"));
  EXPECT_NE(refused, nullptr);
  // Another participant's instance of the same meeting is not affected.
  EXPECT_NO_THROW(manager_.PushTask(
      workerCtx(), std::make_unique<ScriptedMeetingTask>(&meeting_app, desc, other)));

  manager_.JoinMeeting(desc, me);
  // Pushes the very object that was refused above, which shows that the refusal left it intact and
  // that joining again lifts the mark.
  EXPECT_NO_THROW(manager_.PushTask(workerCtx(), std::move(refused)));
}

// A meeting task that tells `gone` when it goes: a drop by its meeting's
// end, or the end of its run.
class GoneMeetingTask : public ScriptedMeetingTask {
 public:
  GoneMeetingTask(IJexoMeetingApp* app, MeetingDesc const& desc, MeetingParticipant const& me,
                  bool& gone)
      : ScriptedMeetingTask(app, desc, me), gone_(gone) {}
  ~GoneMeetingTask() override { gone_ = true; }

 private:
  // Refers to a flag in the test, so the flag has to outlive the task; the tests declare it before
  // pushing.
  bool& gone_;
};

// Two meeting objects join one instance in turn, each with a task queued in
// its own life: whichever ends, its end takes its own queued task with it
// and leaves the other's, in whatever order the newer join came (before
// either task was queued, or between them).
TEST_F(ManagerTest, AMeetingsEndDropsTheTasksOfItsOwnLifeOnly) {
  const MeetingDesc desc = aMeeting();
  const MeetingParticipant me = aParticipant();
  struct Row {
    const char* name;
    bool older_ends;
  };
  for (const Row row : {Row{"the older ends", true}, Row{"the newer ends", false}}) {
    SCOPED_TRACE(row.name);
    testing::FakeMeetingApp older_app;
    testing::FakeMeetingApp newer_app;
    // Both objects use the same meeting and participant, so the owner value is the only thing that
    // tells the two lives apart.
    const MeetingOwner older = MeetingOwner::Next(&older_app);
    const MeetingOwner newer = MeetingOwner::Next(&newer_app);
    bool older_task_gone = false;
    bool newer_task_gone = false;
    manager_.JoinMeeting(desc, me, older);
    manager_.PushTask(workerCtx(),
                      std::make_unique<GoneMeetingTask>(&older_app, desc, me, older_task_gone));
    manager_.JoinMeeting(desc, me, newer);
    manager_.PushTask(workerCtx(),
                      std::make_unique<GoneMeetingTask>(&newer_app, desc, me, newer_task_gone));

    // In the row "the older ends", the older flag must turn true and the newer stay false; the
    // other row expects the reverse. No queue run happens here, so a flag can only turn true
    // because the end dropped the task.
    EXPECT_TRUE(manager_.EndMeeting(desc, me, row.older_ends ? older : newer));
    EXPECT_EQ(older_task_gone, row.older_ends) << "the older meeting's queued task";
    EXPECT_EQ(newer_task_gone, !row.older_ends) << "the newer meeting's queued task";

    // Ends the remaining life as well. Both rows share one Manager, so a life left over from the
    // first would disturb the second; the count of 0 below confirms that none is.
    manager_.EndMeeting(desc, me, row.older_ends ? newer : older);
    EXPECT_TRUE(older_task_gone && newer_task_gone);
    EXPECT_EQ(manager_.MeetingLifeCount(), 0U);
  }
}

// A second meeting object's Join of an instance fails part way beside the
// meeting object running there, after the queue recorded it as the
// instance's owner or before: the running meeting's queued task stays, and
// its Leave's marks act as before (the instance shut down, its task dropped
// at its end); nothing of either is kept after.
TEST_F(ManagerTest, AFailedJoinBesideARunningMeetingLeavesItsTasksAndItsLeavesMarks) {
  const MeetingDesc desc = aMeeting();
  const MeetingParticipant me = aParticipant();
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "failed once the queue recorded it" : "failed before");
    testing::FakeMeetingApp running_app;
    testing::FakeMeetingApp failed_app;
    const MeetingOwner running = MeetingOwner::Next(&running_app);
    const MeetingOwner failed = MeetingOwner::Next(&failed_app);
    // Announces both objects to the Manager before any join. The releases at the end of the round
    // are the counterpart, after which the count of made meetings must be back at 0.
    manager_.MeetingMade(running);
    manager_.MeetingMade(failed);
    bool running_task_gone = false;
    bool failed_task_gone = false;
    manager_.JoinMeeting(desc, me, running);
    manager_.PushTask(workerCtx(),
                      std::make_unique<GoneMeetingTask>(&running_app, desc, me, running_task_gone));
    if (recorded) {
      manager_.JoinMeeting(desc, me, failed);
      manager_.PushTask(workerCtx(),
                        std::make_unique<GoneMeetingTask>(&failed_app, desc, me, failed_task_gone));
    }
    // The failed Join's way out: the instance given back, then forgotten.
    manager_.JoinFailed(desc, me, failed);
    // Ends only what belongs to the failed object, although the meeting and participant are the
    // same as the running one's.
    EXPECT_TRUE(manager_.EndMeeting(desc, me, failed));
    // When the join failed before it was recorded, no task was pushed for it, so its flag stays
    // false. Comparing with `recorded` covers both cases.
    EXPECT_EQ(failed_task_gone, recorded) << "the failed join's own task";
    EXPECT_FALSE(running_task_gone) << "the running meeting's task";
    // The running meeting is the one owner left, whether or not the failed one had been recorded.
    EXPECT_EQ(manager_.MeetingOwnerCount(), 1U);

    // The running meeting's Leave.
    manager_.ShutdownMeeting(desc, me, running);
    // Only true if the mark was made for the running owner. The mark alone drops nothing: the
    // queued task stays until EndMeeting, as the next lines check.
    EXPECT_EQ(manager_.ShutdownMeetingCount(), 1U) << "the leave marked nothing";
    EXPECT_FALSE(running_task_gone);
    EXPECT_TRUE(manager_.EndMeeting(desc, me, running));
    EXPECT_TRUE(running_task_gone) << "the leave's end left the running meeting's task";
    EXPECT_EQ(manager_.ShutdownMeetingCount(), 0U);
    EXPECT_EQ(manager_.MeetingOwnerCount(), 0U);
    manager_.ReleaseMeetingApp(running);
    manager_.ReleaseMeetingApp(failed);
    EXPECT_EQ(manager_.MeetingLifeCount(), 0U);
    EXPECT_EQ(manager_.MadeMeetingCount(), 0U);
  }
}

// A meeting task that has begun its run as the leave of its meeting ends
// (or the host lets go of the meeting) on another thread: once that thread
// returned, the task's host call is not made.
TEST_F(ManagerTest, AMeetingTaskUnderWayMakesNoHostCallOnceItsLeaveEndedElsewhere) {
  const MeetingDesc desc = aMeeting();
  const MeetingParticipant me = aParticipant();
  // Both ways of ending the meeting are tried, since either must stop the host call of a task
  // already under way.
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "released" : "left");
    testing::FakeMeetingApp meeting_app;
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
    manager_.JoinMeeting(desc, me);
    manager_.PushTask(workerCtx(), std::make_unique<KeyReadyTask>(&meeting_app, desc, me, running));
    {
      // Runs the second function just before a host call on this thread, once the first returns
      // true. Waiting for `running` pins the moment between the start of the task's run and its
      // call. The surrounding block limits the hook to this one queue run.
      const testing::BeforeHostCall before(
          testing::BeforeHostCall::Thread::kThisOne, [&] { return running.load(); },
          [&] {
            testing::OnAnotherThread([&] {
              if (released) {
                manager_.ReleaseMeeting(desc, me);
              } else {
                manager_.EndMeeting(desc, me);
              }
              // Set after the end or release has returned, so a true value proves that the other
              // thread came through and was not left waiting for the running task.
              ended = true;
            });
          });
      manager_.ExecuteQueue(mainCtx(), false);
      // Guards the test itself: if the hook had not fired, the meeting would not have ended during
      // the run and the later checks would say nothing about this case.
      EXPECT_TRUE(before.Landed());
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(meeting_app.log().Count("OnMeetingKeyReady"), 0U)
        << "the meeting app was called after the leave's end returned";
  }
}

TEST_F(ManagerTest, CompletionSignalEndsWithTheRunOrWithTheTask) {
  auto ran = task("ran");
  // The future is taken before the push in all three cases, because the push moves the task away.
  std::future<void> ran_done = ran->SetupOnTaskHandled();
  auto dropped = task("dropped");
  std::future<void> dropped_done = dropped->SetupOnTaskHandled();
  auto failed = task("failed");
  failed->on_run = [] { throw std::runtime_error("no"); };
  std::future<void> failed_done = failed->SetupOnTaskHandled();

  manager_.PushTask(workerCtx(), std::move(ran));
  manager_.PushTask(workerCtx(), std::move(failed));
  manager_.ExecuteQueue(mainCtx(), false);
  EXPECT_NO_THROW(ran_done.get());
  // The failed task never reached its completion signal. It was freed by the run, which breaks the
  // promise, so the waiter wakes with an error instead of hanging.
  EXPECT_THROW(failed_done.get(), std::future_error);

  manager_.PushTask(workerCtx(), std::move(dropped));
  // A flush, and the task is not flushable, so it is dropped unrun. Its waiter must be woken all
  // the same, as the zero-timeout check shows before `get` could block.
  manager_.ExecuteQueue(mainCtx(), true);
  ASSERT_EQ(dropped_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(dropped_done.get(), std::future_error);

  // Without the handshake AfterRun does nothing.
  push("plain");
  EXPECT_NO_THROW(manager_.ExecuteQueue(mainCtx(), false));
}

TEST_F(ManagerTest, AWorkerWaitingForItsTaskWakesAfterTheRun) {
  // Carries the task's future from the producer to the main thread. It is set only after the push,
  // so once the main thread has received it, the task is sure to be in the queue for the run
  // below.
  std::promise<std::future<void>> handed_over;
  std::thread producer([&] {
    auto t = std::make_unique<ScriptedTask>("awaited", &probe_);
    std::future<void> done = t->SetupOnTaskHandled();
    manager_.PushTask(workerCtx(), std::move(t));
    handed_over.set_value(std::move(done));
  });
  std::future<void> done = handed_over.get_future().get();
  manager_.ExecuteQueue(mainCtx(), false);
  producer.join();
  EXPECT_NO_THROW(done.get());
}

TEST_F(ManagerTest, DestructionDropsQueuedAndDelayedTasksWithoutRunningThem) {
  {
    // A Manager of its own, in a block, so that its destruction falls inside the test while the
    // probe can still be read.
    Manager manager(&app_, &store_);
    auto kept = task("kept");
    kept->delay = true;
    manager.PushTask(workerCtx(), std::move(kept));
    // Runs "kept" and leaves it among the delayed tasks, so the destructor meets both kinds: one
    // delayed and one, pushed next, still queued.
    manager.ExecuteQueue(mainCtx(), false);
    manager.PushTask(workerCtx(), task("queued"));
  }
  EXPECT_THAT(probe_.ran, ElementsAre("kept"));
  // Either may be freed first; what matters is that both are, and that "queued" is missing from
  // `ran`.
  EXPECT_THAT(probe_.destroyed, ::testing::UnorderedElementsAre("kept", "queued"));
}

TEST(ManagerAppsTest, AppCommonAndAppIPCFollowTheSourceApplication) {
  testing::RecordingJexoApp meeting;
  testing::RecordingJexoAppService service;
  testing::RecordingJexoPhoneApp phone;
  testing::RecordingJxmailApp jxmail;
  testing::RecordingVoicemailApp voicemail;
  testing::InMemorySecretStore store;

  Manager meeting_manager(&meeting, &store);
  Manager service_manager(&service, &store);
  service_manager.SetJxmailApp(&jxmail);
  service_manager.SetVoicemailApp(&voicemail);
  Manager phone_manager(&phone, &store);
  Manager jxmail_manager(&jxmail, &store);

  // A typed null, so that it can stand in the table next to the app pointers and be compared with
  // what AppCommon returns.
  IAppCommon* const none = nullptr;
  struct Case {
    Manager* manager;
    Context::SourceApplication src;
    IAppCommon* expected;
  };
  // With source NONE a Manager answers with the app it was built on. A named source gets the app
  // that serves it, and null where this Manager has none: a meeting Manager serves webinars too
  // but has no service app.
  Case const cases[] = {
      {&meeting_manager, Context::NONE, &meeting},
      {&meeting_manager, Context::JB_MEETING, &meeting},
      {&meeting_manager, Context::JB_WEBINAR, &meeting},
      {&meeting_manager, Context::JB_SERVICE, none},
      {&service_manager, Context::NONE, &service},
      {&service_manager, Context::JB_SERVICE, &service},
      {&service_manager, Context::JB_JXMAIL, &jxmail},
      {&service_manager, Context::JB_VOICEMAIL, &voicemail},
      {&service_manager, Context::JB_MEETING, none},
      {&phone_manager, Context::NONE, &phone},
      {&phone_manager, Context::JB_PHONE, &phone},
      {&jxmail_manager, Context::NONE, &jxmail},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(to_string(c.src));
    EXPECT_EQ(c.manager->AppCommon(mainCtx(c.src)), c.expected);
  }

  // Compared as IAppIPC pointers, since the same object can have a different address when seen
  // through another of its base classes.
  EXPECT_EQ(meeting_manager.AppIPC(mainCtx(Context::NONE)), static_cast<IAppIPC*>(&meeting));
  EXPECT_EQ(meeting_manager.AppIPC(mainCtx(Context::JB_WEBINAR)), static_cast<IAppIPC*>(&meeting));
  // The service app is found as the common app for this context but offers no IPC side, so the
  // answer is null and not an error.
  EXPECT_EQ(service_manager.AppIPC(mainCtx(Context::NONE)), nullptr);
  EXPECT_EQ(meeting_manager.AppIPC(mainCtx(Context::JB_JXMAIL)), nullptr);

  service_manager.SetVoicemailApp(nullptr);
  // Clearing the slot takes effect at once: the voicemail source, which led to an app in the table
  // above, now yields null.
  EXPECT_EQ(service_manager.GetVoicemailApp(), nullptr);
  EXPECT_EQ(service_manager.AppCommon(mainCtx(Context::JB_VOICEMAIL)), none);

  auto odd = mainCtx();
  // Casts a number that neither lookup has a case for. Such a source throws, unlike a known source
  // without an app, which gives null.
  odd->SetSrcApp(static_cast<Context::SourceApplication>(7));
  EXPECT_THAT([&] { meeting_manager.AppCommon(odd); },
              ThrowsInternalError<ClientException>(1, 0, "AppCommon: unhandled src app case"));
  EXPECT_THAT([&] { meeting_manager.AppIPC(odd); },
              ThrowsInternalError<ClientException>(1, 0, "AppIPC: unhandled src app case"));
}

TEST(ManagerAppsTest, ReportsGoToTheContextsAppAndAreDroppedWithoutOne) {
  testing::RecordingJexoAppService service;
  testing::InMemorySecretStore store;
  Manager manager(&service, &store);
  manager.reportErr(mainCtx(Context::JB_SERVICE), ErrorDesc(5, "x"));
  EXPECT_EQ(service.Errors().size(), 1u);
  // No meeting app: nothing to report to, and nothing thrown.
  EXPECT_NO_THROW(manager.reportErr(mainCtx(Context::JB_MEETING), ErrorDesc(5, "x")));
  // Still 1: the report for the missing meeting app was dropped and did not fall back to the
  // service app.
  EXPECT_EQ(service.Errors().size(), 1u);
}

TEST(TaskLogTest, ResultLinesShowTheResultOrTheError) {
  testing::RecordingJexoApp app;
  // Stands in for a Manager, so the formatting can be tested without a queue. The log lines go
  // straight to `app`.
  testing::DirectTaskHost host;
  host.app_common = &app;
  TaskInput input;
  input.host = &host;
  auto ctx = mainCtx();
  // Counts formatter calls. Three results are logged, but the count must end at 1: the error has
  // no result to format, and the last one uses a different formatter.
  int formatted = 0;
  auto formatter = [&](bool const& b) {
    ++formatted;
    return std::string(b ? "yes" : "no");
  };
  log_task_with_res(ctx, "T", input, ErrorOrResult<bool, ErrorDesc>(true), formatter);
  log_task_with_res(ctx, "T", input, ErrorOrResult<bool, ErrorDesc>(ErrorDesc(3, "gone")),
                    formatter);
  log_task_with_res(ctx, "T", input, ErrorOrResult<std::nullptr_t, ErrorDesc>(nullptr),
                    donot_log_result<std::nullptr_t>);
  EXPECT_EQ(formatted, 1);
  auto logs = app.Logs();
  ASSERT_EQ(logs.size(), 3u);
  std::string const trace = " trace=" + ctx->LogTrace();
  EXPECT_EQ(logs[0].line, "T; is_result: true result: yes" + trace);
  EXPECT_EQ(logs[1].line, "T; is_result: false error: <error code:3>: gone" + trace);
  // The formatter that hides the result yields an empty text, so two spaces remain before
  // "trace=": one after "result:" and one that starts the trace part.
  EXPECT_EQ(logs[2].line, "T; is_result: true result: " + trace);
  EXPECT_EQ(logs[0].level, LogLevel_Debug);
}

TEST(TestManagerTest, PushesDrainAtOnceUntilToldOtherwise) {
  testing::RecordingJexoApp app;
  testing::InMemorySecretStore store;
  TestManager manager(&app, &store);
  Probe probe;
  auto parent = std::make_unique<ScriptedTask>("parent", &probe);
  parent->follow_up_names = {"child"};
  manager.PushTask(workerCtx(), std::move(parent));
  // The single push ran the parent and then its follow-up, with no ExecuteQueue call, so the drain
  // goes on until the queue is empty.
  EXPECT_THAT(probe.ran, ElementsAre("parent", "child"));

  // From here the queue behaves as in a plain Manager: "held" waits for an explicit run.
  manager.SetImmediateDrain(false);
  manager.PushTask(workerCtx(), std::make_unique<ScriptedTask>("held", &probe));
  EXPECT_THAT(probe.ran, ElementsAre("parent", "child"));
  manager.ExecuteQueue(mainCtx(), false);
  EXPECT_THAT(probe.ran, ElementsAre("parent", "child", "held"));

  // Replaces the whole state in one step; the accessor must then show the new value.
  manager.SwapState(ManagerState{5, true});
  EXPECT_EQ(manager.GetStateRef().state, 5);
}

// A task or report that makes several host calls, and the host closes the
// object's gate from inside the first: none of the later calls is made (a
// pass held for the whole task would let them run after the close).
struct LaterHostCallCase {
  const char* name;
  // Makes the Manager attempt more than one host call; the gate is closed during the last one
  // listed in `ops`.
  std::function<void(Manager&)> run;
  // What reaches the host before the gate closes.
  std::vector<std::string> ops;
};

TEST(ManagerHostCallTest, NoHostCallBeginsOnceTheGateClosedInAnEarlierOne) {
  const std::vector<LaterHostCallCase> cases = {
      {"an answer after its line",
       [](Manager& manager) {
         // This task logs its line first and then gives the app its answer. With the gate closed
         // during the line, the answer must not follow.
         manager.PushTask(workerCtx(Context::JB_SERVICE),
                          std::make_unique<NotifyDeviceApprovedTask>(DeviceApprovedInfo{}));
         manager.ExecuteQueue(mainCtx(), false);
       },
       {"OnJexobaseLog"}},
      {"a log line after the error it reports",
       [](Manager& manager) { manager.reportErr(mainCtx(Context::JB_SERVICE), ErrorDesc(5, "x")); },
       {"OnJexobaseError"}},
  };
  for (const LaterHostCallCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingJexoAppService service;
    testing::InMemorySecretStore store;
    Manager manager(&service, &store);
    // Hooks the last call expected and closes the gate from inside it. That call has already begun
    // and is recorded; any host call after it would show up as an extra entry in Ops().
    service.log().ReenterAt(c.ops.back(), [&manager] { manager.HostCalls()->Close(); });
    c.run(manager);
    // Confirms that the gate really was closed from within a call, without which the comparison
    // below would not test the closing.
    EXPECT_TRUE(service.log().Reentered());
    EXPECT_EQ(service.log().Ops(), c.ops);
  }
}

}  // namespace
}  // namespace jexobase
