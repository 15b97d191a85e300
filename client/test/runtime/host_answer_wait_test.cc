// A worker waiting for the host's answer to a queued read gives up as soon
// as its Context is cancelled, whether the cancellation comes before the
// read is queued or while it waits, and whichever read it is. Its time limit
// runs on the caller's clock, a manual one here, and ends the wait when the
// test moves that clock past it: never before, and never on the system's
// time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/bulletin_board_filter.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/internal_error.h"
#include "core/jexo_app_manager_shutdown_exception.h"
#include "core/log_level.h"
#include "facade/jexo_app_adapter.h"
#include "runtime/common_tasks.h"
#include "runtime/get_from_board_task.h"
#include "runtime/host_answer_signal.h"
#include "runtime/secret_store_get_task.h"
#include "runtime/secret_store_tasks.h"
#include "support/clock_waiting_work.h"
#include "support/counting_jexo_app_adapter.h"
#include "support/fake_meeting_app.h"
#include "support/held_meeting_object.h"
#include "support/internal_error_matchers.h"
#include "support/long_run_rounds.h"
#include "support/manual_clock.h"
#include "support/push_signalling_manager.h"
#include "support/recording_jexo_app.h"
#include "support/recording_memory_store.h"
#include "support/recording_secret_store.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using testing_util::kHangLimit;
using testing_util::ThrowsInternalError;

constexpr std::chrono::hours kNeverOnItsOwn{1};

class HostAnswerWaitTest : public ::testing::Test {
 protected:
  // Runs `read` on a worker with `ctx`; once the read is queued (when
  // `queued` is set) or at once, cancels ctx. When the worker still waits
  // after the hang limit, the clock passes every time limit and the host
  // turns its loop, so that the test fails instead of hanging.
  void expectCancelEndsTheWait(const std::function<void(std::shared_ptr<Context> const&)>& read,
                               bool cancel_while_waiting) {
    const auto ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
    if (!cancel_while_waiting) ctx->Cancel();
    auto worker = std::async(std::launch::async, [&] { read(ctx); });
    if (cancel_while_waiting) {
      ASSERT_TRUE(manager_.WaitForPushes(pushes_ + 1));
      ctx->Cancel();
    }
    const bool ended = worker.wait_for(kHangLimit) == std::future_status::ready;
    if (!ended) {
      clock_.Advance(2 * kNeverOnItsOwn);
      manager_.ExecuteQueue(Context::NewMainThreadContext(Context::JB_MEETING), false);
    }
    EXPECT_TRUE(ended) << "the wait ignored the cancellation";
    EXPECT_THAT([&] { worker.get(); },
                ThrowsInternalError<ContextCanceledException>(3, 16, "context canceled"));
    pushes_ = manager_.pushes();
  }

  struct Wait {
    const char* name;
    std::chrono::milliseconds limit;
    int extended_code;
    std::function<void(std::shared_ptr<Context> const&)> run;
  };
  // Each wait for the host's answer, with its limit and the code its
  // time-out is reported with.
  std::vector<Wait> waitsForTheHost() {
    return {
        {"secret store", SecretStoreGetTask::kTimeout, 87,
         [&](std::shared_ptr<Context> const& ctx) {
           std::vector<uint8_t> value;
           SecretStoreGetTask::RunSync(manager_, clock_, ctx, "k", value);
         }},
        {"board", GetFromBoardTask::kTimeout, 86,
         [&](std::shared_ptr<Context> const& ctx) {
           GetFromBoardTask::RunSync(manager_, clock_, ctx, &meeting_, MeetingDesc{},
                                     MeetingParticipant{}, BulletinBoardFilter{});
         }},
        {"write waited for", Manager::kTaskHandledTimeout, 189,
         [&](std::shared_ptr<Context> const& ctx) {
           manager_.PushTaskAndWaitUntilHandled(
               clock_, ctx, std::make_unique<SecretStoreSetTask>("k", std::vector<uint8_t>{1}));
         }},
        {"memory store", JexoAppAdapter::kEventTimeoutJA, 111,
         [&](std::shared_ptr<Context> const& ctx) {
           std::vector<uint8_t> value;
           adapter_.MemoryStoreGet(ctx, "k", &value, std::nullopt, clock_);
         }},
        {"participant roles", JexoAppAdapter::kEventTimeoutJA, 111,
         [&](std::shared_ptr<Context> const& ctx) {
           adapter_.GetParticipantRoles(ctx, &meeting_, MeetingDesc{}, MeetingParticipant{},
                                        MeetingParticipant{}, clock_);
         }},
        {"meeting values", JexoAppAdapter::kEventTimeoutJA, 111,
         [&](std::shared_ptr<Context> const& ctx) {
           adapter_.GetMeetingValues(ctx, &meeting_, MeetingDesc{}, MeetingParticipant{}, {"k"},
                                     clock_);
         }},
    };
  }

  // Runs `wait` on a worker until the caller's clock passes its limit: it
  // times out and throws so, having asked the host once.
  void expectTimesOut(const Wait& wait) {
    SCOPED_TRACE(wait.name);
    const auto ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
    testing::ExpectWorkPausesOn(
        clock_, {wait.limit}, [&] { return asked(); },
        [&] {
          EXPECT_THAT([&] { wait.run(ctx); },
                      ThrowsInternalError<InternalError>(1, wait.extended_code,
                                                         ::testing::HasSubstr("timed out")));
        });
  }

  // The host turns its loop: what the reads queued is carried out.
  void hostTurns() {
    const auto main = Context::NewMainThreadContext(Context::JB_MEETING);
    manager_.ExecuteQueue(main, false);
    adapter_.Pump(main);
  }

  // What the reads have asked of the host so far: the tasks pushed and the
  // adapter's events queued.
  std::size_t asked() {
    adapter_queued_ += adapter_.TakeQueued();
    return manager_.pushes() + adapter_queued_;
  }

  testing::ManualClock clock_;
  testing::RecordingJexoApp app_;
  testing::RecordingSecretStore store_;
  testing::RecordingMemoryStore memory_;
  testing::PushSignallingManager manager_{&app_, &store_};
  testing::CountingJexoAppAdapter adapter_{&app_, &memory_, &manager_};
  std::size_t adapter_queued_ = 0;
  testing::FakeMeetingApp meeting_;
  testing::HeldMeetingObject held_meeting_{manager_, meeting_};
  std::size_t pushes_ = 0;
};

TEST_F(HostAnswerWaitTest, AQueuedReadEndsWhenItsContextIsCancelled) {
  struct Read {
    const char* name;
    std::function<void(std::shared_ptr<Context> const&)> run;
  };
  const std::vector<Read> reads = {
      {"secret store",
       [&](std::shared_ptr<Context> const& ctx) {
         std::vector<uint8_t> value;
         SecretStoreGetTask::RunSync(manager_, clock_, ctx, "k", value);
       }},
      {"board",
       [&](std::shared_ptr<Context> const& ctx) {
         GetFromBoardTask::RunSync(manager_, clock_, ctx, &meeting_, MeetingDesc{},
                                   MeetingParticipant{}, BulletinBoardFilter{});
       }},
      {"write waited for",
       [&](std::shared_ptr<Context> const& ctx) {
         manager_.PushTaskAndWaitUntilHandled(
             clock_, ctx, std::make_unique<SecretStoreSetTask>("k", std::vector<uint8_t>{1}));
       }},
  };
  for (const Read& read : reads) {
    for (const bool while_waiting : {false, true}) {
      SCOPED_TRACE(std::string(read.name) +
                   (while_waiting ? ", cancelled while waiting" : ", cancelled before the read"));
      expectCancelEndsTheWait(read.run, while_waiting);
    }
  }
  // The host's late turn runs the reads nobody waits for and breaks nothing.
  manager_.ExecuteQueue(Context::NewMainThreadContext(Context::JB_MEETING), false);
}

// What an owner's Uninit does before it joins its threads: the tasks that
// library threads wait for fail at once, queued or pushed later; the rest of
// the queue stays for the host.
TEST_F(HostAnswerWaitTest, FailingAwaitedTasksWakesTheirWaitersAndRefusesLaterOnes) {
  const auto worker_ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
  auto read = std::async(std::launch::async, [&] {
    std::vector<uint8_t> value;
    return SecretStoreGetTask::RunSync(manager_, clock_, worker_ctx, "k", value);
  });
  ASSERT_TRUE(manager_.WaitForPushes(1));
  auto written = std::async(std::launch::async, [&] {
    manager_.PushTaskAndWaitUntilHandled(
        clock_, worker_ctx, std::make_unique<SecretStoreSetTask>("k", std::vector<uint8_t>{1}));
  });
  ASSERT_TRUE(manager_.WaitForPushes(2));
  manager_.EmplaceTask<OnJexobaseLogTask>(worker_ctx, "still queued", LogLevel_Info);

  manager_.FailAwaitedTasks();
  ASSERT_EQ(read.wait_for(kHangLimit), std::future_status::ready) << "the read still waits";
  EXPECT_THROW(read.get(), std::future_error);
  ASSERT_EQ(written.wait_for(kHangLimit), std::future_status::ready) << "the write still waits";
  EXPECT_THROW(written.get(), std::future_error);

  std::vector<uint8_t> value;
  EXPECT_THROW(SecretStoreGetTask::RunSync(manager_, clock_, worker_ctx, "k", value),
               JexoAppManagerShutdownException);
  EXPECT_NO_THROW(
      manager_.EmplaceTask<OnJexobaseLogTask>(worker_ctx, "pushed later", LogLevel_Info));
  manager_.ExecuteQueue(Context::NewMainThreadContext(Context::JB_MEETING), false);
  EXPECT_EQ(store_.log().Count("Get"), 0u);
  EXPECT_EQ(store_.log().Count("Set"), 0u);
  std::vector<std::string> lines;
  for (const auto& line : app_.Logs()) lines.push_back(line.line);
  EXPECT_THAT(lines, ::testing::ElementsAre("still queued", "pushed later"));
}

// A host that never turns its loop again: each wait for its answer ends at
// its limit on the caller's clock, and the host's late turn still runs what
// was queued.
TEST_F(HostAnswerWaitTest, AWaitForTheHostEndsWhenTheCallersClockPassesItsLimit) {
  for (const Wait& wait : waitsForTheHost()) expectTimesOut(wait);
  hostTurns();
  EXPECT_EQ(store_.log().Count("Get"), 1u);
  EXPECT_EQ(store_.log().Count("Set"), 1u);
  EXPECT_EQ(meeting_.log().Count("GetFromBoard"), 1u);
  EXPECT_EQ(memory_.log().Count("GetMemoryKV"), 1u);
  EXPECT_EQ(meeting_.log().Count("GetParticipantRoles"), 1u);
  EXPECT_EQ(meeting_.log().Count("GetMeetingValue"), 1u);
  // The answers nobody waits for any more go nowhere.
  EXPECT_TRUE(app_.Errors().empty());
}

// A host that carries each read out only after its worker gave up on it, N
// times and then 4N more: each wait still asks the host once and times out
// at its limit, the host carries each read out once when it turns its loop,
// and nothing of the reads is kept after that.
TEST_F(HostAnswerWaitTest, ALongRunOfWaitsThatTimeOutLeavesNothingBehind) {
  manager_.SetTaskDelayMs(std::chrono::milliseconds(0));
  const std::vector<Wait> waits = waitsForTheHost();
  testing::RunNThen4NRounds(
      3,
      [&](std::size_t) {
        const std::size_t before = asked();
        for (const Wait& wait : waits) expectTimesOut(wait);
        hostTurns();
        EXPECT_EQ(asked() - before, waits.size()) << "a wait asked the host more than once";
      },
      [&](std::size_t done) {
        const std::size_t rounds = done - 1;
        manager_.clearDelayedTasks();
        EXPECT_EQ(manager_.NumDelayedTasks(), 0u) << "tasks of reads nobody waits for are kept";
        EXPECT_EQ(adapter_.RetainedEventCount(), 0u);
        EXPECT_EQ(adapter_.ShutdownMeetingCount(), 0u);
        EXPECT_EQ(store_.log().Count("Get"), rounds);
        EXPECT_EQ(store_.log().Count("Set"), rounds);
        EXPECT_EQ(meeting_.log().Count("GetFromBoard"), rounds);
        EXPECT_EQ(memory_.log().Count("GetMemoryKV"), rounds);
        EXPECT_EQ(meeting_.log().Count("GetParticipantRoles"), rounds);
        EXPECT_EQ(meeting_.log().Count("GetMeetingValue"), rounds);
        EXPECT_TRUE(app_.Errors().empty());
      });
}

TEST_F(HostAnswerWaitTest, AnAnswerThatCameWinsOverALaterCancellation) {
  std::promise<int> promise;
  std::future<int> future = promise.get_future();
  HostAnswerSignal signal;
  promise.set_value(7);
  const auto ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
  ctx->Cancel();
  EXPECT_TRUE(signal.WaitFor(clock_, ctx, future, kNeverOnItsOwn));
  EXPECT_EQ(future.get(), 7);
}

TEST_F(HostAnswerWaitTest, WithoutAnAnswerTheLimitStillEndsTheWait) {
  std::promise<int> promise;
  std::future<int> future = promise.get_future();
  HostAnswerSignal signal;
  for (const bool with_context : {true, false}) {
    SCOPED_TRACE(with_context ? "with a context" : "without one");
    const auto ctx = with_context ? Context::NewWorkerThreadContext(Context::JB_MEETING) : nullptr;
    EXPECT_FALSE(signal.WaitFor(clock_, ctx, future, std::chrono::nanoseconds(0)));
  }
}

}  // namespace
}  // namespace jexobase
