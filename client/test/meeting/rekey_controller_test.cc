// The rekey controller under a manual clock: when passes start, how requests
// fold into one pass, the retries after failed passes, the wait that re-arms
// when a leave moves the due time earlier, and shutting down during a pass.

#include "meeting/rekey_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/time_format.h"
#include "meeting/lpl_runner_env.h"
#include "support/civil_steps.h"
#include "support/counting_rekeyer.h"
#include "support/deadline_recording_clock.h"
#include "support/logged_messages.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using testing::CountingRekeyer;
using testing::DeadlineRecordingClock;
using ::testing::ElementsAre;
using testing::LoggedMessages;
using testing::LplRunnerEnv;
using testing::TestUserContext;

constexpr std::int64_t kSecond = 1000000000LL;
constexpr std::int64_t kMilli = 1000000LL;

class RekeyControllerTest : public ::testing::Test {
 protected:
  RekeyControllerTest() { user.gctx.setClock(&clock); }
  ~RekeyControllerTest() override {
    rekeyer.Release();
    controller.Shutdown(user.ctx);
  }

  std::int64_t now() const { return clock.UTCnow(); }

  // Real-time wait until the worker sleeps in a timed wait whose deadline is
  // `deadline`, or in any timed wait when no deadline is given.
  bool WaitUntilWaiting(std::int64_t deadline = 0) {
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (clock.waiters() > 0 && (deadline == 0 || clock.LastDeadline() == deadline)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Gives the worker real time to start a pass it should not start.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  // Starts the thread and runs one forced pass; returns its start.
  std::int64_t StartWithFirstPass() {
    controller.Setup(user.ctx);
    controller.ForceRekey(user.ctx);
    EXPECT_TRUE(rekeyer.WaitForPasses(1));
    EXPECT_TRUE(WaitUntilWaiting(now() + 300 * kSecond));
    return rekeyer.pass_starts().front();
  }

  TestUserContext user;
  DeadlineRecordingClock clock;
  CountingRekeyer rekeyer{clock};
  // The list runs on a clock of its own, so that its wake-ups leave the
  // controller's waits alone.
  LplRunnerEnv lpl;
  RekeyController controller{user.ctx, &user.gctx, rekeyer, lpl.Start()};
};

TEST_F(RekeyControllerTest, NoPassRunsAfterSetupUntilRequestedOrPeriodic) {
  std::int64_t const start = now();
  controller.Setup(user.ctx);
  ASSERT_TRUE(WaitUntilWaiting(start + 300 * kSecond));
  clock.Advance(std::chrono::seconds(299));
  Settle();
  EXPECT_EQ(rekeyer.passes(), 0);

  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(rekeyer.WaitForPasses(1));
  EXPECT_THAT(rekeyer.pass_starts(), ElementsAre(start + 300 * kSecond));
  // The next periodic pass is due 300 s after this one started.
  EXPECT_TRUE(WaitUntilWaiting(start + 600 * kSecond));
}

// A step of the civil clock (a time server's correction) moves no pass:
// set back an hour, the periodic pass (and the one a departure asks for,
// which keys the departed member out) would wait that hour longer; set
// forward, it would run at once.
class RekeyControllerCivilStepTest : public RekeyControllerTest,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(RekeyControllerCivilStepTest, AStepOfTheCivilClockMovesNoPeriodicPass) {
  controller.Setup(user.ctx);
  ASSERT_TRUE(WaitUntilWaiting());
  clock.StepCivilTime(std::chrono::hours(GetParam()));
  clock.Advance(std::chrono::seconds(299));
  Settle();
  EXPECT_EQ(rekeyer.passes(), 0) << "the step brought the periodic pass forward";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(rekeyer.WaitForPasses(1, std::chrono::seconds(10)))
      << "the step put the periodic pass off";
}

INSTANTIATE_TEST_SUITE_P(BackOrForward, RekeyControllerCivilStepTest, testing::CivilSteps(),
                         testing::CivilStepName);

TEST_F(RekeyControllerTest, ForcesDuringAPassFoldIntoOneFurtherPass) {
  controller.Setup(user.ctx);
  rekeyer.Hold();
  controller.ForceRekey(user.ctx);
  ASSERT_TRUE(rekeyer.WaitForPasses(1));
  controller.ForceRekey(user.ctx);
  controller.ForceRekey(user.ctx);
  rekeyer.Release();

  ASSERT_TRUE(rekeyer.WaitForPasses(2));
  ASSERT_TRUE(WaitUntilWaiting(now() + 300 * kSecond));
  Settle();
  EXPECT_EQ(rekeyer.passes(), 2);
}

// Where the list stands when the join comes.
enum class ListRole {
  kFollower,
  // Leading, and the latest generation it started has gone out.
  kLeaderAnnounced,
  // Leading, with a generation started since its last heartbeat.
  kLeaderBehind,
};

struct JoinCase {
  const char* name;
  int seconds_after_pass;
  ListRole role;
  bool scheduled;
};

class RekeyControllerJoinTest : public RekeyControllerTest,
                                public ::testing::WithParamInterface<JoinCase> {};

TEST_P(RekeyControllerJoinTest, JoinSchedulesAnImmediatePassOnlyWhenAllowed) {
  JoinCase const& c = GetParam();
  if (c.role == ListRole::kFollower) {
    const DeviceKey other = DeviceKey::KeyGen();
    const MeetingParticipant leader{MeetingUserID{9}, 9, "hw-leader", ParticipantProfile{}};
    ASSERT_TRUE(lpl.Follow(LplRunnerEnv::EntryOf(leader, "user-2", other), other));
  } else {
    ASSERT_TRUE(lpl.BecomeLeader());
  }
  if (c.role == ListRole::kLeaderBehind) {
    lpl.runner->OnKeyRotation(lpl.worker_ctx, 512, std::chrono::milliseconds(0));
  }
  std::int64_t const first = StartWithFirstPass();
  clock.Advance(std::chrono::seconds(c.seconds_after_pass));

  EXPECT_EQ(controller.ScheduleRekeyForJoin(user.ctx), c.scheduled);
  if (c.scheduled) {
    ASSERT_TRUE(rekeyer.WaitForPasses(2));
    EXPECT_EQ(rekeyer.pass_starts().back(), first + c.seconds_after_pass * kSecond);
  } else {
    // Nothing changed: the periodic pass is still what the worker waits for.
    EXPECT_TRUE(WaitUntilWaiting(first + 300 * kSecond));
    Settle();
    EXPECT_EQ(rekeyer.passes(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RekeyControllerJoinTest,
    ::testing::Values(JoinCase{"WithinTimeout", 3, ListRole::kLeaderBehind, false},
                      JoinCase{"WithinTimeoutListAsks", 3, ListRole::kLeaderAnnounced, true},
                      JoinCase{"WithinTimeoutFollower", 3, ListRole::kFollower, false},
                      JoinCase{"AtTimeout", 10, ListRole::kFollower, true},
                      JoinCase{"AfterTimeout", 12, ListRole::kFollower, true}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

TEST_F(RekeyControllerTest, TimeoutBeyondTheClockRangeHoldsJoinsAndLeavesBack) {
  std::int64_t const first = StartWithFirstPass();
  controller.SetRekeyTimeout(std::numeric_limits<std::int64_t>::max());
  clock.Advance(std::chrono::seconds(20));
  EXPECT_FALSE(controller.ScheduleRekeyForJoin(user.ctx));
  controller.ScheduleRekeyForLeave(user.ctx);
  EXPECT_TRUE(WaitUntilWaiting(first + 300 * kSecond));
  Settle();
  EXPECT_EQ(rekeyer.passes(), 1);
}

TEST_F(RekeyControllerTest, LeaveLongAfterAPassRunsAtOnce) {
  std::int64_t const first = StartWithFirstPass();
  clock.Advance(std::chrono::seconds(20));
  controller.ScheduleRekeyForLeave(user.ctx);
  ASSERT_TRUE(rekeyer.WaitForPasses(2));
  EXPECT_EQ(rekeyer.pass_starts().back(), first + 20 * kSecond);
}

TEST_F(RekeyControllerTest, LeavesSoonAfterAPassRunOnePassTenSecondsAfterIt) {
  std::int64_t const first = StartWithFirstPass();
  clock.Advance(std::chrono::seconds(3));
  controller.ScheduleRekeyForLeave(user.ctx);
  controller.ScheduleRekeyForLeave(user.ctx);

  // The worker sleeping towards the periodic pass re-arms at the earlier
  // due time.
  ASSERT_TRUE(WaitUntilWaiting(first + 10 * kSecond));
  clock.Advance(std::chrono::seconds(6));
  Settle();
  EXPECT_EQ(rekeyer.passes(), 1);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(rekeyer.WaitForPasses(2));
  EXPECT_EQ(rekeyer.pass_starts().back(), first + 10 * kSecond);
  ASSERT_TRUE(WaitUntilWaiting(first + 310 * kSecond));
  Settle();
  EXPECT_EQ(rekeyer.passes(), 2);
}

TEST_F(RekeyControllerTest, LeaveDuringAPassSchedulesAnotherTenSecondsAfterItsStart) {
  controller.Setup(user.ctx);
  rekeyer.Hold();
  controller.ForceRekey(user.ctx);
  ASSERT_TRUE(rekeyer.WaitForPasses(1));
  std::int64_t const start = rekeyer.pass_starts().front();
  clock.Advance(std::chrono::seconds(4));
  controller.ScheduleRekeyForLeave(user.ctx);
  rekeyer.Release();

  ASSERT_TRUE(WaitUntilWaiting(start + 10 * kSecond));
  clock.Advance(std::chrono::seconds(6));
  ASSERT_TRUE(rekeyer.WaitForPasses(2));
  EXPECT_EQ(rekeyer.pass_starts().back(), start + 10 * kSecond);
}

TEST_F(RekeyControllerTest, FailedPassesAreRetriedAfterAPauseOnTheClock) {
  rekeyer.FailNext(2);
  std::int64_t const start = now();
  controller.Setup(user.ctx);
  controller.ForceRekey(user.ctx);
  for (int failed = 1; failed <= 2; ++failed) {
    ASSERT_TRUE(rekeyer.WaitForPasses(failed));
    ASSERT_TRUE(WaitUntilWaiting(now() + 300 * kMilli));
    Settle();
    EXPECT_EQ(rekeyer.passes(), failed) << "the retry waits for the pause";
    clock.Advance(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(rekeyer.WaitForPasses(3));
  EXPECT_THAT(rekeyer.pass_starts(),
              ElementsAre(start, start + 300 * kMilli, start + 600 * kMilli));
  ASSERT_TRUE(WaitUntilWaiting(start + 600 * kMilli + 300 * kSecond));
  EXPECT_EQ(rekeyer.passes(), 3);

  std::vector<std::string> const failure(
      2, "failed to rekey (forcing another pass): error during rekeyLoop: rekey failed");
  std::vector<std::string> logged;
  for (const std::string& line : LoggedMessages(user.logger, "RekeyController", "rekeyLoop")) {
    if (line.rfind("failed to rekey", 0) == 0) logged.push_back(line);
  }
  EXPECT_EQ(logged, failure);

  // The last pass is the third: a join 10 s after it is the first allowed.
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(controller.ScheduleRekeyForJoin(user.ctx));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(controller.ScheduleRekeyForJoin(user.ctx));
}

class RekeyControllerShutdownTest : public RekeyControllerTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(RekeyControllerShutdownTest, ShutdownDuringAPassWaitsForItAndRunsNoOther) {
  bool const pass_fails = GetParam();
  rekeyer.FailNext(pass_fails ? 1 : 0);
  controller.Setup(user.ctx);
  rekeyer.Hold();
  controller.ForceRekey(user.ctx);
  ASSERT_TRUE(rekeyer.WaitForPasses(1));
  controller.ForceRekey(user.ctx);

  std::atomic<bool> done{false};
  std::thread shutdown([&] {
    controller.Shutdown(user.ctx);
    done = true;
  });
  Settle();
  EXPECT_FALSE(done) << "Shutdown returned while the pass ran";
  // Neither the due pass nor, after a failure, the pause holds the thread
  // back; the clock never moves.
  rekeyer.Release();
  shutdown.join();
  EXPECT_EQ(rekeyer.passes(), 1);
}

INSTANTIATE_TEST_SUITE_P(PassOutcome, RekeyControllerShutdownTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Failing" : "Succeeding");
                         });

TEST_F(RekeyControllerTest, SetupAndShutdownFollowTheLifecycle) {
  controller.Shutdown(user.ctx);  // never started: still startable
  controller.Setup(user.ctx);
  controller.Setup(user.ctx);
  controller.Shutdown(user.ctx);
  controller.Setup(user.ctx);
  controller.Shutdown(user.ctx);
  EXPECT_THAT(LoggedMessages(user.logger, "RekeyController", "Setup"),
              ElementsAre("starting", "already started, returning", "already shutdown, returning"));
  EXPECT_THAT(LoggedMessages(user.logger, "RekeyController", "rekeyLoop"),
              ElementsAre("+ rekeyLoop", "- rekeyLoop"));
  EXPECT_EQ(rekeyer.passes(), 0);
}

TEST_F(RekeyControllerTest, JoinLogsTheScheduledTime) {
  StartWithFirstPass();
  clock.Advance(std::chrono::seconds(12));
  ASSERT_TRUE(controller.ScheduleRekeyForJoin(user.ctx));
  EXPECT_THAT(LoggedMessages(user.logger, "RekeyController", "ScheduleRekeyForJoin"),
              ElementsAre("scheduled rekey: " + fmtTime(now()) + " rekey_now: true"));
}

}  // namespace
}  // namespace jexobase
