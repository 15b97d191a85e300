// The list runner's worker loop under a manual clock: its wake-ups, the
// follower's count of missing heartbeats and its give-up rule, queued
// heartbeats, leader changes and shutdown.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/internal_error.h"
#include "core/protocol_constants.h"
#include "meeting/lpl_leader_env.h"
#include "meeting/lpl_runner_env.h"
#include "runtime/message_version.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"

namespace jexobase {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LplRunnerEnv;
using ::testing::SizeIs;
using testing_util::ThrowsInternalError;

HeartbeatFailureServerReason reason(int value) {
  return static_cast<HeartbeatFailureServerReason>(value);
}

class LplRunnerTest : public ::testing::Test {
 protected:
  LplRunnerTest() { env.Start(); }

  lpl::State State() {
    return env.runner->Locked(
        [](const lpl::State& state, const std::shared_ptr<lpl::State>&) { return state; });
  }

  // Follows the other participant; true once the change is applied.
  bool FollowLeader() {
    return env.Follow(LplRunnerEnv::EntryOf(leader, "user-2", leader_device), leader_device);
  }

  // Heartbeats with t = 1, 2, ... arrive as the leader's would, nobody's
  // signature on them: each once the pass that checked the one before has
  // run, as one nobody signed waits only until the next arrives.
  void ReceiveHeartbeats(int count) {
    client::LPLHeartbeat hb;
    const int passes = env.runner->passes();
    for (int t = 1; t <= count; ++t) {
      hb.mutable_data()->set_counter(t);
      env.runner->OnLPLHeartbeat(env.worker_ctx, hb);
      ASSERT_TRUE(env.runner->WaitForPasses(passes + t));
    }
  }

  // Another participant, leading.
  DeviceKey leader_device = DeviceKey::KeyGen();
  MeetingParticipant leader{MeetingUserID{9, 9}, 3, "hw-leader", ParticipantProfile{"lead", 0}};
  LplRunnerEnv env;
};

TEST_F(LplRunnerTest, WithoutALeaderTheLoopOnlyWakesEveryTwoSeconds) {
  ASSERT_TRUE(env.AdvanceSeconds(20));
  EXPECT_EQ(env.CountLogged("workerLoop", "waking up is_timeout=1"), 10u);
  // The heartbeat times (10 s and 20 s) reached the loop's work, which
  // found no leader.
  EXPECT_EQ(env.runner->passes(), 2);
  EXPECT_EQ(State().hb_fails, 0);
  EXPECT_THAT(env.listener.failures(), SizeIs(0));
}

// A step of the civil clock (a time server's correction) leaves the loop
// waking every two seconds: set back an hour, a leader would publish no
// heartbeat for that hour and its followers would give up on it; set
// forward, the loop would run the hour's wake-ups back to back.
TEST(LplRunnerCivilStepTest, AStepOfTheCivilClockLeavesTheLoopWakingEveryTwoSeconds) {
  for (const std::chrono::hours step : {std::chrono::hours(-1), std::chrono::hours(1)}) {
    SCOPED_TRACE(step.count());
    LplRunnerEnv env;
    env.Start();
    ASSERT_TRUE(env.AdvanceSeconds(2));
    const std::size_t before = env.CountLogged("workerLoop", "waking up is_timeout=1");
    env.user.clock.StepCivilTime(step);
    EXPECT_TRUE(env.AdvanceSeconds(20)) << "the loop stopped waking";
    EXPECT_EQ(env.CountLogged("workerLoop", "waking up is_timeout=1"), before + 10);
  }
}

TEST_F(LplRunnerTest, FollowerWithoutHeartbeatsGivesUpAtTenFailuresAfterAHundredSeconds) {
  ASSERT_TRUE(FollowLeader());
  ASSERT_TRUE(env.AdvanceSeconds(98));
  EXPECT_EQ(State().hb_fails, 9);
  EXPECT_THAT(env.listener.failures(), SizeIs(0));

  ASSERT_TRUE(env.AdvanceSeconds(2));
  ASSERT_TRUE(env.WaitForLogged("giveUpLocked", "heartbeat failure, aborting (time: ", 1));
  ASSERT_TRUE(env.listener.WaitForFailures(1));
  const auto failures = env.listener.failures();
  ASSERT_THAT(failures, SizeIs(1));
  EXPECT_EQ(failures[0].reason,
            "7001: HeartbeatException: missed heartbeat, leader: " + leader.printf());
  EXPECT_THAT(failures[0].reasons, SizeIs(10));
  EXPECT_THAT(failures[0].reasons, Each(reason(20)));
  // The loop goes on reading for a leader that may be heard again, and
  // tells the host of the same failure no more, however long it lasts.
  const std::size_t wake_ups = env.CountLogged("workerLoop", "waking up is_timeout=1");
  ASSERT_TRUE(env.AdvanceSeconds(200));
  EXPECT_EQ(env.CountLogged("workerLoop", "waking up is_timeout=1"), wake_ups + 100);
  EXPECT_THAT(env.listener.failures(), SizeIs(1));
}

// The meeting being left gives up the follower's reads of the store: a pass
// that finds nothing for that reason misses no heartbeat, and the follower
// neither counts a failure nor gives up, however long the leave takes.
TEST_F(LplRunnerTest, StoreReadsTheLeaveGaveUpAreNoMissedHeartbeats) {
  ASSERT_TRUE(FollowLeader());
  const int fails = State().hb_fails;
  env.adapter.ShutdownMeeting(env.main_ctx, env.desc, env.me);
  ASSERT_TRUE(env.AdvanceSeconds(100));
  EXPECT_EQ(State().hb_fails, fails);
  EXPECT_THAT(env.listener.failures(), SizeIs(0));
}

// On a pass for which nothing was delivered the follower reads "hb" from
// the store itself. What it finds there and cannot verify counts as a miss,
// like silence: it still gives up after the same hundred seconds.
struct StoredWhileQuiet {
  const char* name;
  std::vector<unsigned char> (*bytes)();
};

class LplRunnerQuietStoreTest : public LplRunnerTest,
                                public ::testing::WithParamInterface<StoredWhileQuiet> {};

TEST_P(LplRunnerQuietStoreTest, WhatTheStoreHoldsUnverifiedIsAMiss) {
  ASSERT_TRUE(FollowLeader());
  env.app.SetMeetingValue(kMeetingValueHeartbeatKey, GetParam().bytes());
  const std::size_t reads_before = env.app.log().Calls("GetMeetingValue").size();
  ASSERT_TRUE(env.AdvanceSeconds(98));
  EXPECT_EQ(State().hb_fails, 9);
  EXPECT_GE(env.app.log().Calls("GetMeetingValue").size(), reads_before + 9);
  EXPECT_THAT(env.listener.failures(), SizeIs(0));

  ASSERT_TRUE(env.AdvanceSeconds(2));
  ASSERT_TRUE(env.WaitForLogged("giveUpLocked", "heartbeat failure, aborting (time: ", 1));
  ASSERT_TRUE(env.listener.WaitForFailures(1));
  ASSERT_THAT(env.listener.failures(), SizeIs(1));
  EXPECT_THAT(env.listener.failures()[0].reasons, SizeIs(10));
}

INSTANTIATE_TEST_SUITE_P(
    Stored, LplRunnerQuietStoreTest,
    ::testing::Values(StoredWhileQuiet{"AnUnsignedHeartbeat",
                                       [] {
                                         client::LPLHeartbeat hb;
                                         hb.mutable_data()->set_counter(1);
                                         const std::string bytes = hb.SerializeAsString();
                                         return prependLatestVersion({bytes.begin(), bytes.end()});
                                       }},
                      StoredWhileQuiet{"BytesThatAreNoHeartbeat",
                                       [] {
                                         return prependLatestVersion({0xff, 0xff, 0xff});
                                       }}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(LplRunnerTest, TenFailuresWithinAHundredSecondsDoNotGiveUp) {
  ASSERT_TRUE(FollowLeader());
  ReceiveHeartbeats(10);
  ASSERT_TRUE(env.runner->WaitForPasses(11));
  ASSERT_TRUE(env.WaitForLogged(
      "giveUpLocked", "not aborting because of heartbeat failure, not enough time passed", 1));
  EXPECT_EQ(State().hb_fails, 10);
  EXPECT_THAT(env.listener.failures(), SizeIs(0));
}

TEST_F(LplRunnerTest, QueuedHeartbeatsAreHandledOnePerPassInArrivalOrder) {
  ASSERT_TRUE(FollowLeader());
  ReceiveHeartbeats(3);
  ASSERT_TRUE(env.runner->WaitForPasses(4));
  std::vector<std::string> verified;
  for (const auto& line : env.Logged("runPassLocked")) {
    if (line.rfind("verifying heartbeat: t: ", 0) == 0) verified.push_back(line.substr(24, 1));
  }
  EXPECT_THAT(verified, ElementsAre("1", "2", "3"));
  // None of them is signed: each fails its verification.
  const auto state = State();
  EXPECT_EQ(state.hb_fails, 3);
  EXPECT_THAT(state.hb_fail_reasons, Each(reason(3)));
  EXPECT_EQ(env.CountLogged("workerLoop", "waking up is_timeout=1"), 0u);
}

TEST_F(LplRunnerTest, ALeaderWithANewMemberBroadcastsAtTheNextWakeUp) {
  ASSERT_TRUE(env.BecomeLeader());
  // A broadcast's line may come after the pass that wrote it has ended:
  // the test waits for the lines, not for the passes.
  constexpr char kBroadcast[] = "+ broadcast +";
  ASSERT_TRUE(env.WaitForLogged("logStatesLocked", kBroadcast, 1));
  const std::size_t bootstrap = env.CountLogged("logStatesLocked", kBroadcast);
  const DeviceKey bo_key = DeviceKey::KeyGen();
  env.runner->AddKeyedParticipant(
      env.worker_ctx,
      LplRunnerEnv::EntryOf(MeetingParticipant{MeetingUserID{4}, 11, "hw-bo", ParticipantProfile{}},
                            "user-bo", bo_key));
  ASSERT_TRUE(env.AdvanceSeconds(2));
  EXPECT_THAT(
      env.Logged("workerLoop"),
      ::testing::Contains("allowing early loop run: hasPendingLink: true gen_change: false"));
  // What the broadcast writes is the broadcast tests' subject.
  EXPECT_TRUE(env.WaitForLogged("logStatesLocked", kBroadcast, bootstrap + 1));
}

TEST_F(LplRunnerTest, ShutdownBeforeBootstrapFailsTheBootstrap) {
  env.Stop();
  auto status = env.runner->GetBootstrapStatus();
  ASSERT_TRUE(status->IsResolved());
  EXPECT_THAT(
      [&] { status->WaitForResolveAndGet(env.worker_ctx, std::chrono::nanoseconds(0)); },
      ThrowsInternalError<InternalError>(1, 85, "bootstrap won't happen since LPL has shutdown"));
}

TEST_F(LplRunnerTest, BlankOrUnchangedLeadersAreIgnored) {
  env.runner->OnLeaderChange(env.worker_ctx, lpl::LeaderInfo());
  ASSERT_TRUE(FollowLeader());
  const DeviceKey new_keys = DeviceKey::KeyGen();
  env.runner->OnLeaderChange(
      env.worker_ctx,
      env.LeaderInfoOf(LplRunnerEnv::EntryOf(leader, "user-2", new_keys), new_keys));
  EXPECT_THAT(env.Logged("OnLeaderChange"),
              ::testing::Contains(HasSubstr("ignoring blank leader change")));
  EXPECT_THAT(env.Logged("OnLeaderChange"), ::testing::Contains(HasSubstr("leader unchanged")));
  EXPECT_EQ(env.runner->passes(), 1);
}

TEST_F(LplRunnerTest, ALockedMeetingRefusesAnUnknownLeaderAndGivesUp) {
  env.runner->Locked([](lpl::State& state, const std::shared_ptr<lpl::State>&) {
    state.is_locked = true;
    return 0;
  });
  ASSERT_TRUE(FollowLeader());
  ASSERT_TRUE(env.WaitForLogged("giveUpLocked", "leader change failure, aborting", 1));
  ASSERT_TRUE(env.listener.WaitForFailures(1));
  const auto failures = env.listener.failures();
  ASSERT_THAT(failures, SizeIs(1));
  EXPECT_EQ(failures[0].reason,
            "7001: HeartbeatException: 7004: Meeting locked policy violated, new leader rejected.");
  EXPECT_THAT(failures[0].reasons, ElementsAre(reason(2)));
  // The loop has ended: whoever waits for the bootstrap learns it will not
  // happen.
  ASSERT_TRUE(env.WaitForLogged("workerLoop", "- workerLoop", 1));
  EXPECT_THAT(
      [&] {
        env.runner->GetBootstrapStatus()->WaitForResolveAndGet(env.worker_ctx,
                                                               std::chrono::nanoseconds(0));
      },
      ThrowsInternalError<InternalError>(1, 85, "bootstrap won't happen since LPL has shutdown"));
}

TEST_F(LplRunnerTest, InputsThatChangeStateRequireAWorkerThread) {
  const std::string ending = "must be called from a worker thread";
  EXPECT_THAT([&] { env.runner->OnLeaderChange(env.main_ctx, lpl::LeaderInfo()); },
              ThrowsInternalError<InternalError>(1, 65, HasSubstr(ending)));
  EXPECT_THAT([&] { env.runner->OnLPLHeartbeat(env.main_ctx, {}); },
              ThrowsInternalError<InternalError>(1, 65, HasSubstr(ending)));
  EXPECT_THAT([&] { env.runner->OnKeyRotation(env.main_ctx, 1, std::chrono::milliseconds(0)); },
              ThrowsInternalError<InternalError>(1, 65, HasSubstr(ending)));
  EXPECT_THAT([&] { env.runner->OnServerMeetingLockChanged(env.main_ctx, true); },
              ThrowsInternalError<InternalError>(1, 65, HasSubstr(ending)));
}

TEST_F(LplRunnerTest, AParticipantWithoutAnEntryHasNoUserId) {
  EXPECT_EQ(env.runner->UIDForParticipant(env.worker_ctx, leader), std::nullopt);
}

// A leader publishes its list, with the key packs it names.
TEST(LplRunnerLeaderTest, ALeaderAnnouncesANewGenerationAtTheNextWakeUp) {
  testing::LplLeaderEnv le;
  auto& runner = *le.runner;
  runner.Locked([&](auto&, auto&) {
    runner.li_ = lpl::LeaderInfo();
    runner.is_leader_ = false;
  });
  runner.stalled = false;
  runner.OnLeaderChange(le.worker_ctx, le.leader);
  ASSERT_TRUE(le.pump.PumpUntil([&] { return runner.GetBootstrapStatus()->IsResolved(); }));
  EXPECT_TRUE(runner.ShouldRekeyOnRosterChange(le.worker_ctx));
  runner.OnKeyRotation(le.worker_ctx, 256, std::chrono::milliseconds(0));
  EXPECT_FALSE(runner.ShouldRekeyOnRosterChange(le.worker_ctx));
  ASSERT_TRUE(le.pump.PumpUntil([&] { return le.env.user.clock.waiting_on(runner.worker_cv()); }));
  le.env.user.clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(le.pump.PumpUntil([&] { return runner.ShouldRekeyOnRosterChange(le.worker_ctx); }));
  EXPECT_THAT(
      testing::LoggedMessages(le.env.user.logger, "LPL", "workerLoop"),
      ::testing::Contains("allowing early loop run: hasPendingLink: false gen_change: true"));
}

}  // namespace
}  // namespace jexobase
