// The list runner's remaining control inputs: leader changes and the
// security-code notice, the host's lock flag, whether a roster change needs
// a rekey, the record of heartbeat failures, and shutdown.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/internal_error.h"
#include "meeting/lpl_leader_env.h"
#include "meeting/lpl_runner_env.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::LplLeaderEnv;
using testing::LplRunnerEnv;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

// Drives a started runner through its public control calls and reads the outcome from three
// places: the log lines of the called function, the host calls the app recorded, and the list
// state copied under the runner's lock. Leader changes are taken up by the worker thread, so the
// tests wait for a worker pass before they look at results. Counts of logs and host calls run on
// through a whole test, so a later expectation includes the earlier ones.
class LplControlTest : public ::testing::Test {
 protected:
  LplControlTest() { env.Start(); }

  // An attendance of another participant, with keys of its own.
  struct Other {
    MeetingParticipant participant;
    // Unless a key is passed in, each Other generates its own, so leaving it out models new keys
    // and passing a.device models the same device.
    DeviceKey device = DeviceKey::KeyGen();
  };

  // The user id follows from the hardware id, for example "user-hw-a", so two attendances with one
  // hardware id belong to one user.
  ParticipantInfoUser EntryOf(const Other& other) {
    return LplRunnerEnv::EntryOf(other.participant, "user-" + other.participant.hardware_id,
                                 other.device);
  }
  lpl::LeaderInfo InfoOf(const Other& other) {
    return env.LeaderInfoOf(EntryOf(other), other.device);
  }
  std::string CodeOf(const Other& other) { return InfoOf(other).security_code.value(); }

  // Applies the change and waits for the worker's pass that takes it up.
  bool Change(const lpl::LeaderInfo& next) {
    // The count must be read before the call: the worker could finish its pass before a later
    // read, and the wait would then hold out for a pass that never comes.
    const int before = env.runner->passes();
    env.runner->OnLeaderChange(env.worker_ctx, next);
    return env.pump.PumpUntil([&] { return env.runner->passes() > before; });
  }

  std::size_t SecurityCodeNotices() {
    // Pumping first lets host calls still queued reach the app's log; without it a zero count
    // could just mean too early.
    env.Pump();
    return env.app.log().Calls("OnLeaderSecurityCodeChanged").size();
  }

  std::size_t CountChangeLogged(const std::string& text) {
    return env.CountLogged("OnLeaderChange", text);
  }

  Other a{MeetingParticipant{MeetingUserID{9, 1}, 3, "hw-a", ParticipantProfile{"a", 0}}};
  Other b{MeetingParticipant{MeetingUserID{9, 2}, 4, "hw-b", ParticipantProfile{"b", 0}}};
  Other c{MeetingParticipant{MeetingUserID{9, 3}, 5, "hw-c", ParticipantProfile{"c", 0}}};
  LplRunnerEnv env;
};

// Walks through no leader, a, c without a code, b, and a again. The notice count goes 0, 0, 1, 2,
// since it depends on the new leader having a code and not on the old one having had one.
TEST_F(LplControlTest, ALeaderChangeBetweenDevicesTellsTheHostOfTheNewSecurityCode) {
  const std::string notice =
      "leader change from an existing leader, notifying about security code change: new: ";

  // From no leader: nothing to compare with.
  ASSERT_TRUE(Change(InfoOf(a)));
  EXPECT_EQ(SecurityCodeNotices(), 0u);
  EXPECT_EQ(CountChangeLogged(notice), 0u);
  EXPECT_THAT(env.Logged("OnLeaderChange"),
              Contains("pending leader change queued: dpk: " + a.device.PublicSigningKeyHex() +
                       " fingerprint: " + CodeOf(a)));

  // A new leader without a security code has none to announce.
  lpl::LeaderInfo without_code;
  // Only the entry and the signing key are set, so security_code stays unset. The queued line must
  // then end after the dpk, because Contains compares whole lines here.
  without_code.leader = EntryOf(c);
  without_code.signing_key = c.device.PublicSigningKey();
  ASSERT_TRUE(Change(without_code));
  EXPECT_EQ(SecurityCodeNotices(), 0u);
  EXPECT_THAT(env.Logged("OnLeaderChange"),
              Contains("pending leader change queued: dpk: " + c.device.PublicSigningKeyHex()));

  ASSERT_TRUE(Change(InfoOf(b)));
  EXPECT_EQ(SecurityCodeNotices(), 1u);
  // The previous leader c had no code, so the notice is still sent and shows <blank> in its place.
  EXPECT_THAT(env.Logged("OnLeaderChange"), Contains(notice + CodeOf(b) + " prev: <blank>"));

  ASSERT_TRUE(Change(InfoOf(a)));
  EXPECT_EQ(SecurityCodeNotices(), 2u);
  EXPECT_THAT(env.Logged("OnLeaderChange"), Contains(notice + CodeOf(a) + " prev: " + CodeOf(b)));
}

// The entry changes from unique id 3 to 30 while the key stays, so the leader change is taken up
// by the worker but the code is the same and the host hears nothing.
TEST_F(LplControlTest, ALeaderChangeBetweenEntriesOfOneDeviceKeyIsNoSecurityCodeChange) {
  ASSERT_TRUE(Change(InfoOf(a)));
  // Another attendance of the same device (rejoined) under the same key.
  Other rejoined{MeetingParticipant{MeetingUserID{9, 1}, 30, "hw-a", ParticipantProfile{"a", 0}},
                 a.device};
  ASSERT_TRUE(Change(InfoOf(rejoined)));
  EXPECT_EQ(SecurityCodeNotices(), 0u);
}

TEST_F(LplControlTest, TheSameLeaderWithNewKeysKeepsTheKeysItHad) {
  ASSERT_TRUE(Change(InfoOf(a)));
  // Same participant as a, but with the default device, hence a freshly generated key.
  Other a_with_new_keys{a.participant};
  // Called directly and not through Change: the "leader unchanged" line must be there as soon as
  // the call returns, with no worker pass to wait for.
  env.runner->OnLeaderChange(env.worker_ctx, InfoOf(a_with_new_keys));
  EXPECT_EQ(CountChangeLogged("leader unchanged"), 1u);
  EXPECT_EQ(SecurityCodeNotices(), 0u);
  // The next change shows the code of the keys a was first known with.
  ASSERT_TRUE(Change(InfoOf(b)));
  // If the new keys had replaced the old ones, prev would show the code of a_with_new_keys.
  // HasSubstr leaves the rest of the line open.
  EXPECT_THAT(env.Logged("OnLeaderChange"), Contains(HasSubstr(" prev: " + CodeOf(a))));
}

TEST_F(LplControlTest, ARosterChangeNeedsNoRekeyOnAFollowerWhateverTheNumbers) {
  EXPECT_FALSE(env.runner->ShouldRekeyOnRosterChange(env.worker_ctx));
  ASSERT_TRUE(Change(InfoOf(a)));
  EXPECT_FALSE(env.runner->ShouldRekeyOnRosterChange(env.worker_ctx));
  // Puts the announced number 5 ahead of the last broadcast generation 0, a gap that still must
  // not make a follower rekey.
  env.runner->AnnounceMkSeqno(env.worker_ctx, 5);
  EXPECT_FALSE(env.runner->ShouldRekeyOnRosterChange(env.worker_ctx));
  EXPECT_THAT(env.Logged("ShouldRekeyOnRosterChange"),
              Contains("last_broadcast_gen_: 0 mk_seqno: 5"));
}

TEST_F(LplControlTest, EveryHeartbeatFailureIsCountedLoggedAndKept) {
  ASSERT_TRUE(Change(InfoOf(a)));
  // No heartbeat arrives in these 100 seconds, and exactly ten failures are expected, which works
  // out at one per 10 seconds.
  ASSERT_TRUE(env.AdvanceSeconds(100));
  // The worker logs on its own thread, so the tenth line is awaited before the lines and the state
  // are read.
  ASSERT_TRUE(env.WaitForLogged("onHeartbeatException", "msg(10) (", 1));
  const std::string failure =
      "7001: HeartbeatException: missed heartbeat, leader: " + a.participant.printf();
  const auto lines =
      testing::LoggedLevelsAndMessages(env.user.logger, "LPL", "onHeartbeatException");
  ASSERT_THAT(lines, SizeIs(10));
  EXPECT_THAT(lines.front(), StartsWith("I msg(1) ("));
  EXPECT_THAT(lines.back(), StartsWith("I msg(10) ("));
  EXPECT_THAT(lines.back(), EndsWith(") " + failure));
  // Returns a copy of the state, so the expectations below run without holding the runner's lock.
  const auto state = env.runner->Locked(
      [](const lpl::State& state, const std::shared_ptr<lpl::State>&) { return state; });
  EXPECT_EQ(state.hb_fails, 10);
  EXPECT_EQ(state.hb_last_fail_msg, failure);
  std::string all;
  for (int i = 0; i < 10; ++i) all += failure;
  // The failure texts are appended with no separator, so ten equal failures give the text ten
  // times over, while hb_last_fail_msg keeps just the latest.
  EXPECT_EQ(state.hb_fail_msg, all);
  EXPECT_THAT(state.hb_fail_reasons, SizeIs(10));
}

// Both calls log their entry, but the join and the sender's shutdown appear once: the second call
// has to leave before those steps.
TEST_F(LplControlTest, ASecondShutdownReturnsAfterItsTraceScope) {
  env.Stop();
  env.Stop();
  EXPECT_EQ(env.CountLogged("Shutdown", "+ Shutdown"), 2u);
  EXPECT_EQ(env.CountLogged("Shutdown", "joining worker thread"), 1u);
  EXPECT_EQ(env.CountLogged("Shutdown", "shutting down OPIC sender"), 1u);
}

TEST_F(LplControlTest, ShutdownAfterTheWorkerStoppedJoinsAndFailsTheOpenBootstrap) {
  // A locked meeting refuses a leader it does not list, and the loop ends.
  env.runner->Locked([](lpl::State& state, const std::shared_ptr<lpl::State>&) {
    state.is_locked = true;
    return 0;
  });
  ASSERT_TRUE(Change(InfoOf(a)));
  // Waiting for the loop's exit line makes sure Stop meets a worker that has already ended by
  // itself, not one it has to end.
  ASSERT_TRUE(env.WaitForLogged("workerLoop", "- workerLoop", 1));
  env.Stop();
  EXPECT_EQ(env.CountLogged("Shutdown", "shutting down OPIC sender"), 1u);
  auto status = env.runner->GetBootstrapStatus();
  ASSERT_TRUE(status->IsResolved());
  // The status is already resolved, so a zero timeout is enough to get the stored failure.
  EXPECT_THAT(
      [&] { status->WaitForResolveAndGet(env.worker_ctx, std::chrono::nanoseconds(0)); },
      ThrowsInternalError<InternalError>(1, 85, "bootstrap won't happen since LPL has shutdown"));
}

TEST_F(LplControlTest, ARunnerItsOwnerDidNotShutDownShutsDownWhenDestroyed) {
  env.setter.Shutdown();
  // Stop is not called here, so the join and the sender's shutdown counted below come from the
  // runner's destruction, once each.
  env.runner.reset();
  EXPECT_EQ(env.CountLogged("Shutdown", "joining worker thread"), 1u);
  EXPECT_EQ(env.CountLogged("Shutdown", "shutting down OPIC sender"), 1u);
}

// The host's lock flag on the leader, whose worker stays idle.
class LplServerLockTest : public ::testing::Test {
 protected:
  void Report(bool locked) {
    // The pump keeps running during the call, so that host work the call may wait for can still be
    // done.
    env.pump.RunWhilePumping(
        [&] { env.runner->OnServerMeetingLockChanged(env.worker_ctx, locked); });
  }
  std::size_t CountLogged(const std::string& function, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : testing::LoggedMessages(env.env.user.logger, "LPL", function)) {
      // Matches a part of the line: "+ is_locked:" counts calls that lock or unlock, "+ is_locked:
      // 1" only those that lock.
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }
  bool ListLocked() {
    return env.runner->Locked([](lpl::State& state, const auto&) { return state.is_locked; });
  }
  // The host's flag is kept on the runner, apart from the list's own is_locked, so the two can
  // differ, as they do after the host reports false.
  bool ServerFlag() {
    return env.runner->Locked([&](auto&, auto&) { return env.runner->server_meeting_lock_; });
  }

  LplLeaderEnv env;
};

TEST_F(LplServerLockTest, AServerLockLocksAnUnlockedListOnceAndNeverUnlocksIt) {
  const std::string locking = "server lock set and state unlocked, locking the meeting";
  Report(true);
  EXPECT_TRUE(ListLocked());
  EXPECT_TRUE(ServerFlag());
  EXPECT_EQ(CountLogged("OnServerMeetingLockChanged", locking), 1u);
  EXPECT_EQ(CountLogged("SetMeetingLock", "+ is_locked: 1"), 1u);

  // Already locked: only the flag is stored.
  Report(true);
  EXPECT_EQ(CountLogged("OnServerMeetingLockChanged", locking), 1u);
  // Searching without the value also catches an unlocking call, so the count staying at 1 shows
  // that SetMeetingLock was not entered again either way.
  EXPECT_EQ(CountLogged("SetMeetingLock", "+ is_locked:"), 1u);

  Report(false);
  EXPECT_FALSE(ServerFlag());
  // The flag follows the host back to false, but the list stays locked: the host can cause a lock,
  // never lift one.
  EXPECT_TRUE(ListLocked());
  EXPECT_EQ(CountLogged("SetMeetingLock", "+ is_locked:"), 1u);
}

}  // namespace
}  // namespace jexobase
