#include "meeting/lpl_opic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/participant_info.h"
#include "core/context.h"
#include "facade/jexo_app_adapter.h"
#include "meeting/lpl_state.h"
#include "support/fake_meeting_app.h"
#include "support/heartbeat_pump.h"
#include "support/held_meeting_object.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/test_user_context.h"

namespace jexobase::lpl {
namespace {

using ::testing::Contains;
using testing::FakeMeetingApp;
using ::testing::HasSubstr;
using testing::HeartbeatPump;
using ::testing::IsEmpty;
using testing::LoggedMessages;
using testing::TestUserContext;
using testing_util::ThrowsInternalError;

constexpr char kComponent[] = "LPL-OPICSender";
constexpr char kCallback[] = "OnParticipantInfoChanged";

ParticipantInfoUser User(int n) {
  const auto id = static_cast<std::uint8_t>(n);
  return ParticipantInfoUser(
      UserID("user-" + std::to_string(n)),
      MeetingParticipant(MeetingUserID{id, 0x10}, 100 + n, "hw-" + std::to_string(n),
                         ParticipantProfile{"name-" + std::to_string(n), 0}),
      std::string(32, static_cast<char>('a' + n % 26)), "dk-" + std::to_string(n), JBDeviceID(),
      IdentityVisibility(), IdentityInfo());
}

State Keyed(const std::vector<int>& numbers) {
  State state;
  for (int n : numbers) state.addKeyedParticipant(User(n), nullptr);
  return state;
}

std::vector<MeetingParticipant> Participants(const std::vector<ParticipantInfoUser>& users) {
  std::vector<MeetingParticipant> out;
  for (const auto& user : users) out.push_back(user.get_participant());
  return out;
}

std::vector<MeetingParticipant> ParticipantsOf(const std::vector<int>& numbers) {
  std::vector<MeetingParticipant> out;
  for (int n : numbers) out.push_back(User(n).get_participant());
  return out;
}

// One meeting's sender without an identities manager, its host behind the
// host adapter, and the manual clock that times the sender's worker. The
// test plays the host's main thread.
class OnParticipantInfoChangedSenderTest : public ::testing::Test {
 protected:
  OnParticipantInfoChangedSenderTest() { user_.gctx.setJa(&adapter_); }
  ~OnParticipantInfoChangedSenderTest() override { Sender().Shutdown(main_); }

  OnParticipantInfoChangedSender& Sender() {
    if (!sender_) {
      sender_ = std::make_unique<OnParticipantInfoChangedSender>(
          worker_, &user_.gctx, &app_, desc_, me_, nullptr, with_identities_manager_);
    }
    return *sender_;
  }

  // Lets the worker's interval pass, as often as needed, and delivers the
  // host events, until `done` holds; false after ten seconds of real time.
  bool RunUntil(const std::function<bool()>& done, bool deliver = true) {
    Sender();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      if (user_.clock.waiters() > 0) {
        user_.clock.Advance(OnParticipantInfoChangedSender::opic_interval);
      }
      if (deliver) pump_.Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Gives the worker the real time to take up an interval that RunUntil
  // let pass after the pass it waited for, so that the next list the test
  // hands over waits for the clock again.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
  // The next list change the host receives.
  ParticipantInfo NextReport() {
    const std::size_t seen = reports_seen_;
    EXPECT_TRUE(RunUntil([&] { return app_.log().Count(kCallback) > seen; }));
    reports_seen_ = app_.log().Count(kCallback);
    return app_.log().Calls(kCallback).at(seen).As<ParticipantInfo>();
  }
  std::size_t Logged(const std::string& function, const std::string& message) const {
    const auto lines = LoggedMessages(user_.logger, kComponent, function);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
  }
  // Runs the worker until it has compared a list and found nothing to tell.
  void ExpectNoReport() {
    const std::size_t skipped = Logged("tickLocked", "skipping empty diff");
    ASSERT_TRUE(RunUntil([&] { return Logged("tickLocked", "skipping empty diff") > skipped; }));
    pump_.Pump();
    EXPECT_EQ(app_.log().Count(kCallback), reports_seen_);
  }
  void Report(const State& state) {
    Sender().Send(worker_, state, leader_);
    NextReport();
  }

  TestUserContext user_;
  FakeMeetingApp app_;
  testing::HeldMeetingObject held_app_{user_.manager, app_};
  JexoAppAdapter adapter_{nullptr, nullptr, &user_.manager};
  MeetingDesc desc_{"meeting-1", "uuid-1", MeetingType::MASTER};
  MeetingParticipant me_{MeetingUserID{1, 2}, 7, "hw-me", ParticipantProfile{"me", 0}};
  ParticipantInfoUser leader_ = User(1);
  std::shared_ptr<Context> main_ = Context::NewMainThreadContext(Context::JB_MEETING);
  std::shared_ptr<Context> worker_ = Context::NewWorkerThreadContext(Context::JB_MEETING);
  HeartbeatPump pump_{[this] { adapter_.Pump(main_); }};
  bool with_identities_manager_ = false;
  std::unique_ptr<OnParticipantInfoChangedSender> sender_;
  std::size_t reports_seen_ = 0;
};

TEST_F(OnParticipantInfoChangedSenderTest, FirstListIsReportedWholeAsNewlyKeyed) {
  Sender().Send(worker_, Keyed({1, 2}), leader_);
  const ParticipantInfo info = NextReport();
  EXPECT_EQ(Participants(info.keyed), ParticipantsOf({1, 2}));
  EXPECT_EQ(Participants(info.newly_keyed), ParticipantsOf({1, 2}));
  EXPECT_EQ(info.total_keyed, 2u);
  EXPECT_EQ(info.leader.get_participant(), leader_.get_participant());
  EXPECT_FALSE(info.counters_changed);
  EXPECT_THAT(info.left, IsEmpty());
}

// Only the newest list handed over within one interval is compared.
TEST_F(OnParticipantInfoChangedSenderTest, TwoSendsWithinAnIntervalGiveOneCallback) {
  Sender().Send(worker_, Keyed({1}), leader_);
  Sender().Send(worker_, Keyed({1, 2, 3}), leader_);
  EXPECT_EQ(Participants(NextReport().keyed), ParticipantsOf({1, 2, 3}));
  Sender().Send(worker_, Keyed({1, 2, 3}), leader_);
  ExpectNoReport();
}

TEST_F(OnParticipantInfoChangedSenderTest, ChangedEntriesAndDeparturesAreTheDifference) {
  Report(Keyed({1, 2, 3, 4}));

  State next = Keyed({1, 3, 5});
  ParticipantInfoUser renamed = User(3);
  MeetingParticipant renamed_participant = renamed.get_participant();
  renamed_participant.profile.user_name = "name-3-renamed";
  renamed.set_participant(renamed_participant);
  next.addKeyedParticipant(renamed, nullptr);
  next.removeParticipant(User(2), nullptr);  // left
  next.kickParticipant(User(4), nullptr);    // kicked
  Sender().Send(worker_, next, leader_);
  const ParticipantInfo info = NextReport();
  EXPECT_EQ(Participants(info.keyed), ParticipantsOf({3, 5}));
  EXPECT_EQ(Participants(info.newly_keyed), ParticipantsOf({5}));
  EXPECT_EQ(Participants(info.left), ParticipantsOf({2}));
  EXPECT_EQ(Participants(info.kicked), ParticipantsOf({4}));
  EXPECT_EQ(info.total_keyed, 3u);
  EXPECT_EQ(info.total_left, 1u);
  EXPECT_EQ(info.total_kicked, 1u);
  EXPECT_TRUE(info.counters_changed);
}

// A keyed participant that the new list holds nowhere has gone without a
// recorded departure: the host hears of it as left.
TEST_F(OnParticipantInfoChangedSenderTest, ParticipantVanishingFromKeyedIsReportedAsLeft) {
  Report(Keyed({1, 2, 3}));
  Sender().Send(worker_, Keyed({1, 3}), leader_);
  const ParticipantInfo info = NextReport();
  EXPECT_THAT(info.keyed, IsEmpty());
  EXPECT_EQ(Participants(info.left), ParticipantsOf({2}));
  EXPECT_EQ(info.total_keyed, 2u);
  EXPECT_FALSE(info.counters_changed);
  Sender().Send(worker_, Keyed({1, 3}), leader_);
  ExpectNoReport();
}

// A list that keys a participant it also kicks (a new leader's that missed
// the kick, played over the one that made it): the host never holds it
// keyed beside its kick, however the kick and the keyed entry reached it.
TEST_F(OnParticipantInfoChangedSenderTest, KickedParticipantIsNeverReportedKeyed) {
  const auto keyedAndKicked = [](const std::vector<int>& keyed, int kicked) {
    State state = Keyed(keyed);
    state.kickParticipant(User(kicked), nullptr);
    state.addKeyedParticipant(User(kicked), nullptr);
    return state;
  };
  const auto keyedToHost = [&] {
    return Participants(Sender().GetParticipantInfoAndClearPending(main_).keyed);
  };
  Report(Keyed({1, 2, 3}));

  // Keyed before, kicked now and still keyed: reported kicked only.
  Sender().Send(worker_, keyedAndKicked({1, 3}, 2), leader_);
  ParticipantInfo info = NextReport();
  EXPECT_EQ(Participants(info.kicked), ParticipantsOf({2}));
  EXPECT_THAT(info.keyed, IsEmpty());
  EXPECT_THAT(info.newly_keyed, IsEmpty());
  EXPECT_EQ(keyedToHost(), ParticipantsOf({1, 3}));

  // Kicked before, keyed again beside its kick: nothing the host hears.
  Settle();
  Sender().Send(worker_, keyedAndKicked({1, 3}, 2), leader_);
  ExpectNoReport();
  EXPECT_EQ(keyedToHost(), ParticipantsOf({1, 3}));
}

TEST_F(OnParticipantInfoChangedSenderTest, ChangedCountersAloneAreReported) {
  const struct {
    const char* name;
    std::function<void(State&)> change;
  } kChanges[] = {
      {"left_count", [](State& s) { s.left_count += 1; }},
      {"kicked_count", [](State& s) { s.kicked_count += 1; }},
      {"is_locked", [](State& s) { s.is_locked = !s.is_locked; }},
  };
  State state = Keyed({1, 2});
  Report(state);
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    c.change(state);
    Sender().Send(worker_, state, leader_);
    const ParticipantInfo info = NextReport();
    EXPECT_THAT(info.keyed, IsEmpty());
    EXPECT_THAT(info.left, IsEmpty());
    EXPECT_THAT(info.kicked, IsEmpty());
    EXPECT_TRUE(info.counters_changed);
    EXPECT_EQ(info.total_left, state.left_count);
    EXPECT_EQ(info.total_kicked, state.kicked_count);
    EXPECT_EQ(info.is_locked, state.is_locked);
  }
}

// A take-over keeps the list it took over: the same list under another
// leader is still reported, once, with no entry in it, and the host learns
// the leader; the same list again under that leader is no change.
TEST_F(OnParticipantInfoChangedSenderTest, AChangedLeaderAloneIsReported) {
  const State state = Keyed({1, 2});
  Report(state);
  Sender().Send(worker_, state, User(2));
  const ParticipantInfo info = NextReport();
  EXPECT_EQ(info.leader.get_participant(), User(2).get_participant());
  EXPECT_THAT(info.keyed, IsEmpty());
  EXPECT_THAT(info.left, IsEmpty());
  EXPECT_THAT(info.kicked, IsEmpty());
  EXPECT_FALSE(info.counters_changed);
  Sender().Send(worker_, state, User(2));
  ExpectNoReport();
}

// The host's leader is the one it was told last: a lead that moved and came
// back between two comparisons is no change, and a leader the host was never
// told of is news, even one the list does not name.
TEST_F(OnParticipantInfoChangedSenderTest, ALeaderThatCameBackBeforeATickIsNoChange) {
  const State state = Keyed({1, 2});
  Report(state);
  Settle();
  Sender().Send(worker_, state, User(2));
  Sender().Send(worker_, state, leader_);
  ExpectNoReport();
  Settle();
  Sender().Send(worker_, state, User(2));
  Sender().Send(worker_, state, User(3));
  EXPECT_EQ(NextReport().leader.get_participant(), User(3).get_participant());
}

// A participant who left, came back and left again between two comparisons
// counts twice in the list's total but shows up once: the host is told the
// list's total, and the same list handed over again is no change.
TEST_F(OnParticipantInfoChangedSenderTest, TotalsAreTheListsOwnNotTheEntriesSeen) {
  Report(Keyed({1, 2}));
  State state = Keyed({1, 2});
  state.removeParticipant(User(2), nullptr);
  state.addKeyedParticipant(User(2), nullptr);
  state.removeParticipant(User(2), nullptr);
  ASSERT_EQ(state.left_count, 2u);
  Sender().Send(worker_, state, leader_);
  EXPECT_EQ(NextReport().total_left, 2u);
  Sender().Send(worker_, state, leader_);
  ExpectNoReport();
  EXPECT_EQ(Sender().GetParticipantInfoAndClearPending(main_).total_left, 2u);
}

// The identities manager's answer for a keyed participant re-queues what the
// host knows; the next comparison reports that entry with its identity, and
// later lists keep the identity without being a change.
TEST_F(OnParticipantInfoChangedSenderTest, VerifiedIdentityRequeuesTheReportedList) {
  Report(Keyed({1, 2}));
  ParticipantInfoUserIdentity identity;
  identity.set_email("two@example.org");
  identity.set_has_idp_attestation(true);
  Sender().SendUserIdentity(worker_, User(2).get_participant(), identity, "");
  EXPECT_EQ(Logged("SendUserIdentity", "requeued state"), 1u);

  const ParticipantInfo info = NextReport();
  ASSERT_EQ(Participants(info.keyed), ParticipantsOf({2}));
  EXPECT_EQ(info.keyed[0].get_identity().get_email(), "two@example.org");
  EXPECT_TRUE(info.keyed[0].get_identity().get_has_idp_attestation());
  EXPECT_THAT(info.newly_keyed, IsEmpty());

  Sender().Send(worker_, Keyed({1, 2}), leader_);
  ExpectNoReport();
}

TEST_F(OnParticipantInfoChangedSenderTest, IdentityOfAnUnknownParticipantIsNotKept) {
  Report(Keyed({1}));
  ParticipantInfoUserIdentity identity;
  identity.set_email("nine@example.org");
  Sender().SendUserIdentity(worker_, User(9).get_participant(), identity, "no token");
  EXPECT_EQ(Logged("SendUserIdentity", "user not in state nor queued, not setting identity"), 1u);
  EXPECT_EQ(Logged("SendUserIdentity", "failing identity, reason: no token"), 1u);
  // Keyed later, the participant does not inherit the dropped identity.
  Sender().Send(worker_, Keyed({1, 9}), leader_);
  const ParticipantInfo info = NextReport();
  ASSERT_EQ(Participants(info.keyed), ParticipantsOf({9}));
  EXPECT_EQ(info.keyed[0].get_identity().get_email(), "");
}

// The host that fetches the list gets what it was last told, with the
// leader; the queued changes that list already covers are dropped, and a
// list not yet compared is reported later.
TEST_F(OnParticipantInfoChangedSenderTest, FetchedListIsTheReportedOneAndDropsQueuedChanges) {
  Report(Keyed({1}));
  Sender().Send(worker_, Keyed({1, 2}), leader_);
  // Compared and handed to the host adapter, but not delivered.
  ASSERT_TRUE(RunUntil([&] { return LoggedMessages(user_.logger, kComponent, "log").size() == 2; },
                       /*deliver=*/false));
  Settle();
  Sender().Send(worker_, Keyed({1, 2, 3}), leader_);
  Sender().SetLeader(worker_, User(2));

  const ParticipantInfo info = Sender().GetParticipantInfoAndClearPending(main_);
  EXPECT_EQ(Participants(info.keyed), ParticipantsOf({1, 2}));
  EXPECT_EQ(info.leader.get_participant(), User(2).get_participant());
  EXPECT_EQ(Logged("GetParticipantInfoAndClearPending", "cleared 1 OPIC events"), 1u);
  pump_.Pump();
  EXPECT_EQ(app_.log().Count(kCallback), 1u);
  reports_seen_ = 1;
  EXPECT_EQ(Participants(NextReport().keyed), ParticipantsOf({3}));
  EXPECT_THAT([&] { Sender().GetParticipantInfoAndClearPending(worker_); },
              ThrowsInternalError<InternalError>(1, 64, HasSubstr("ClearOPICs(")));
}

TEST_F(OnParticipantInfoChangedSenderTest, LogBlockShowsFiftyTwoEntriesPerList) {
  std::vector<int> sixty;
  for (int n = 1; n <= 60; ++n) sixty.push_back(n);
  Report(Keyed(sixty));
  const auto blocks = LoggedMessages(user_.logger, kComponent, "log");
  ASSERT_EQ(blocks.size(), 1u);
  const std::string& block = blocks[0];
  const std::string sending = "logOPIC: sending ParticipantInfo: meeting locked: 0\n";
  const auto start = block.find(sending);
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(block.rfind("logOPIC: ========== + Send + ==========\n", 0), 0u);
  EXPECT_THAT(block, HasSubstr("logOPIC: new full state: \nlogOPIC:   t:"));
  const std::string reported = block.substr(start);
  std::size_t entries = 0;
  for (std::size_t at = reported.find("\nlogOPIC:     ParticipantInfoUser[");
       at != std::string::npos; at = reported.find("\nlogOPIC:     ParticipantInfoUser[", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 52u);
  EXPECT_THAT(reported, HasSubstr("\nlogOPIC:         ... omitting 8 remaining users\n"
                                  "logOPIC:   left (0 total):\n"
                                  "logOPIC:   kicked (0 total):\n"
                                  "logOPIC: ========== - Send - ==========\n"));
}

TEST_F(OnParticipantInfoChangedSenderTest, TokenNoticesWithoutIdentitiesManagerOnlyLog) {
  Report(Keyed({1}));
  Sender().OnIdentitySharingToken(worker_, User(1).get_participant());
  Sender().OnIdentitySharingTokensReady(worker_);
  EXPECT_EQ(Logged("OnIdentitySharingToken", "mim_ is nullptr, bailing out"), 1u);
  EXPECT_EQ(Logged("OnIdentitySharingTokensReady", "mim_ is nullptr, bailing out"), 1u);
}

// With its identities manager the sender passes a keyed participant whose
// token arrived, or the whole list once every token is loaded; a token of a
// participant it does not list goes nowhere.
TEST_F(OnParticipantInfoChangedSenderTest, TokenNoticesReachTheIdentitiesManager) {
  with_identities_manager_ = true;
  Report(Keyed({1}));
  Sender().OnIdentitySharingToken(worker_, User(1).get_participant());
  Sender().OnIdentitySharingToken(worker_, User(9).get_participant());
  Sender().OnIdentitySharingTokensReady(worker_);
  EXPECT_EQ(Logged("OnIdentitySharingToken", "passing user to MIM"), 1u);
  // The manager's answer for participant 1 may have queued the list again.
  EXPECT_THAT(LoggedMessages(user_.logger, kComponent, "OnIdentitySharingToken"),
              Contains(HasSubstr("user is not in state (has_queued: ")));
  EXPECT_EQ(Logged("OnIdentitySharingTokensReady", "passing entire state to MIM"), 1u);
}

// A list change for an instance already shut down is refused by the host
// adapter; the worker logs it and goes on, and it does not come again.
TEST_F(OnParticipantInfoChangedSenderTest, RefusedHostCallIsLoggedAndNotRepeated) {
  adapter_.ShutdownMeeting(main_, desc_, me_);
  Sender().Send(worker_, Keyed({1}), leader_);
  ASSERT_TRUE(RunUntil([&] {
    return Logged("workerLoop",
                  "unexpected error: 1: OnParticipantInfoChanged aborted because the meeting has "
                  "been shutdown") == 1;
  }));
  adapter_.JoinMeeting(main_, desc_, me_);
  Sender().Send(worker_, Keyed({1}), leader_);
  ExpectNoReport();
}

// With its identities manager the sender starts and stops both threads;
// nothing reaches the host after Shutdown, which may be called again.
TEST_F(OnParticipantInfoChangedSenderTest, ShutdownEndsTheWorkerAndTheIdentitiesManager) {
  with_identities_manager_ = true;
  Report(Keyed({1, 2}));
  Sender().Shutdown(main_);
  Sender().Shutdown(main_);
  pump_.Pump();
  const std::size_t reported = app_.log().Count(kCallback);
  Sender().Send(worker_, Keyed({1, 2, 3}), leader_);
  user_.clock.Advance(std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pump_.Pump();
  EXPECT_EQ(app_.log().Count(kCallback), reported);
}

// Lists, leaders and identities arrive from several threads while the
// worker compares and the host fetches the list.
TEST_F(OnParticipantInfoChangedSenderTest, CallersOnSeveralThreadsShareTheSender) {
  Sender();
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      auto ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
      for (int i = 0; !stop; ++i) {
        Sender().Send(ctx, Keyed({1, 2 + (i + t) % 5}), leader_);
        Sender().SetLeader(ctx, User(1 + i % 3));
        Sender().SendUserIdentity(ctx, User(1).get_participant(), ParticipantInfoUserIdentity(),
                                  "");
        std::this_thread::yield();
      }
    });
  }
  int fetches = 0;
  ASSERT_TRUE(RunUntil([&] {
    if (++fetches % 10 == 0) Sender().GetParticipantInfoAndClearPending(main_);
    return app_.log().Count(kCallback) >= 3;
  }));
  stop = true;
  for (auto& caller : callers) caller.join();
  Sender().Shutdown(main_);
}

}  // namespace
}  // namespace jexobase::lpl
