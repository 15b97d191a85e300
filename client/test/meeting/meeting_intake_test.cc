#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/meeting_option_type.h"
#include "api/participant_left_reason.h"
#include "client/meeting.pb.h"
#include "core/context.h"
#include "core/log_level.h"
#include "core/protocol_constants.h"
#include "meeting/admission_check_hook.h"
#include "meeting/lpl.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "meeting/meeting_worker_probe.h"
#include "support/before_host_call.h"
#include "support/logged_messages.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using testing::CountMeetingLines;
using testing::DrainMeetingWorker;
using ::testing::HasSubstr;
using testing::HubParticipant;
using ::testing::IsEmpty;
using testing::MeetingHub;
using testing::MeetingLines;
using ::testing::Not;

// A length-delimited field that claims more bytes than follow: no message
// of the tables parses it.
const std::vector<std::uint8_t> kUnparsable{0x0a, 0x05, 0x01};

std::vector<std::uint8_t> latestGeneration(std::uint32_t generation) {
  client::MeetingSeedMetadata metadata;
  metadata.set_generation(generation);
  const std::string bytes = metadata.SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

// The lines `p` logged at the error level or above, from its `from`th on.
std::vector<std::string> errorLinesFrom(HubParticipant& p, std::size_t from) {
  std::vector<std::string> errors;
  const auto entries = p.user.logger.entries();
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (entries[i].level >= LogLevel_Error) errors.push_back(entries[i].line);
  }
  return errors;
}

// Three participants, joined; participant 0 is made leader by the tests
// that need one.
class MeetingIntakeTest : public ::testing::Test {
 protected:
  MeetingIntakeTest() { hub.JoinAll(); }

  void drain(HubParticipant& p) { ASSERT_TRUE(DrainMeetingWorker(hub, p)); }
  void post(HubParticipant& to, const HubParticipant& from, const std::string& category,
            const std::vector<std::uint8_t>& payload = kUnparsable) {
    EXPECT_EQ(to.meeting->OnBulletinBoardPost(to.main, from.me, category, payload), 0);
  }
  void leadWith(std::size_t leader) {
    hub.SetLeaderAll(leader);
    for (std::size_t i = 0; i < hub.size(); ++i) drain(hub[i]);
  }
  // The leader's host kicks the follower; the kick is listed once the key
  // made for it is in use. A newer key alone does not tell: one made for a
  // join before the kick was heard may only come into use after it, and
  // the kick waits for the next. The list keeps no departure waiting once
  // the pass that lists the kick has run.
  void kickFollower() {
    auto const encrypting = [&] {
      return leader.Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
    };
    auto const departure_waits = [&] {
      const lpl::Runner::KeptCounts kept = leader.meeting->ListKeptCountsForTests();
      return kept.removals_queued > 0 || kept.departures_heard > 0;
    };
    const std::uint32_t before = encrypting();
    leader.meeting->OnParticipantLeft(leader.main, follower.me, ParticipantLeftReason_Removed);
    ASSERT_TRUE(
        hub.PumpWithClockUntil([&] { return encrypting() > before && !departure_waits(); }));
    ASSERT_TRUE(hub.Settle());
  }
  // The kicked follower comes back from the same device with a new key
  // pack. Its mapping is one no pass of the leader has seen: the leader's
  // seat loses its post, which the test hands to the leader itself.
  // `p` joins while the leader loses the mappings posted to it: its pack
  // is stored, and the leader keyed it under none. The meeting's time
  // stands still meanwhile: once the leader's list has sent out its newest
  // key, a join waits for a full key rather than a step boxed to it.
  HubParticipant& joinUnheardByTheLeader(HubParticipant& p) {
    leader.app.LosePosts(kBulletinBoardCategoryParticipantKeyPack);
    p.Adapter().Join(p.me);
    p.Adapter().SetLeader(leader.me);
    EXPECT_TRUE(hub.PumpUntil([&] { return hub.KeyPackPosted(p.index); }));
    EXPECT_TRUE(hub.Settle());
    return p;
  }
  HubParticipant& rejoinKickedFollower() { return joinUnheardByTheLeader(hub.Rejoin(1)); }
  static std::vector<std::uint8_t> mappingTo(const std::string& key_pack_hash) {
    client::ParticipantKeyPackMapping mapping;
    mapping.set_key_pack_hash(key_pack_hash);
    const std::string bytes = mapping.SerializeAsString();
    return {bytes.begin(), bytes.end()};
  }

  MeetingHub hub{3};
  HubParticipant& leader = hub[0];
  HubParticipant& follower = hub[1];
  HubParticipant& other = hub[2];
};

TEST(MeetingIntakeNotJoinedTest, EntryPointsBail) {
  MeetingHub hub{1};
  HubParticipant& p = hub[0];
  EXPECT_EQ(p.meeting->OnBulletinBoardPost(p.main, p.me, kBulletinBoardCategoryMeetingSeed, {}), 0);
  p.meeting->OnBulletinBoardItemsReady(p.main, kBulletinBoardCategoryParticipantKeyPack);
  p.meeting->OnMeetingValueChanged(p.main, "zz", {});
  EXPECT_THAT(MeetingLines(p, "OnBulletinBoardPost"), Contains("D not joined, bailing"));
  EXPECT_THAT(MeetingLines(p, "OnBulletinBoardItemsReady"), Contains("D not joined, bailing"));
  hub.Heartbeat();
  EXPECT_THAT(MeetingLines(p, "handleMeetingValueChanged"), IsEmpty());
}

TEST_F(MeetingIntakeTest, SeedBeforeAnyLeaderIsStagedAndReplayedOnTheFollowerOnly) {
  post(follower, leader, kBulletinBoardCategoryMeetingSeed);
  post(leader, leader, kBulletinBoardCategoryMeetingSeed);
  drain(follower);
  drain(leader);
  for (HubParticipant* p : {&follower, &leader}) {
    EXPECT_EQ(
        CountMeetingLines(*p, "handleMeetingSeedPost",
                          ") from processing meeting seed. Staging this meeting seed under the "
                          "assumption that a SetLeader call hasn't arrived."),
        1u);
  }
  hub.SetLeaderAll(0);
  ASSERT_TRUE(hub.PumpUntil([&] {
    return CountMeetingLines(
               follower, "setUpForLeader",
               "I we are not the leader in meeting, staged meeting seed messages: 1") > 0 &&
           CountMeetingLines(leader, "setUpForLeader",
                             "we are the leader in meeting, forcing rekey") > 0;
  }));
  drain(follower);
  EXPECT_EQ(CountMeetingLines(follower, "setUpForLeader",
                              "processing previously received kBulletinBoardCategoryMeetingSeed"),
            1u);
  // The replayed seed does not open either; it is dropped, not staged again.
  EXPECT_EQ(CountMeetingLines(follower, "setUpForLeader",
                              "from processing previously received meeting seed. Ignoring."),
            1u);
  EXPECT_EQ(CountMeetingLines(leader, "setUpForLeader", "processing previously received"), 0u);
}

TEST_F(MeetingIntakeTest, OnlyTheNewestSixtyFourSeedsAreStaged) {
  for (int i = 0; i < 70; ++i) post(follower, other, kBulletinBoardCategoryMeetingSeed);
  drain(follower);
  EXPECT_EQ(CountMeetingLines(follower, "stageSeed", "W dropping the oldest staged meeting seed"),
            6u);
  hub.SetLeaderAll(0);
  ASSERT_TRUE(hub.PumpUntil([&] {
    return CountMeetingLines(
               follower, "setUpForLeader",
               "I we are not the leader in meeting, staged meeting seed messages: 64") > 0;
  }));
}

// A follower's host takes the meeting down (it shuts the meeting and its
// queue down, then leaves) while two seed boxes wait for a leader: with no
// leader named, or with one named after the shutdown. No staged box is
// opened once the meeting is shut, none outlives the leave, and no error
// tells of either.
TEST(MeetingIntakeTakeDownTest, LetsGoOfTheStagedSeeds) {
  for (const bool leader_named : {false, true}) {
    SCOPED_TRACE(leader_named ? "a leader named after the shutdown" : "no leader named");
    MeetingHub hub{2};
    hub.JoinAll();
    HubParticipant& follower = hub[1];
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(follower.meeting->OnBulletinBoardPost(
                    follower.main, hub[0].me, kBulletinBoardCategoryMeetingSeed, kUnparsable),
                0);
    }
    ASSERT_TRUE(DrainMeetingWorker(hub, follower));
    const std::size_t errors_before = follower.HostErrors().size();
    follower.ja.ShutdownMeeting(follower.main, hub.desc, follower.me);
    follower.manager.ShutdownMeeting(hub.desc, follower.me);
    if (leader_named) {
      follower.meeting->SetLeader(follower.main, hub[0].me);
      ASSERT_TRUE(DrainMeetingWorker(hub, follower));
    }
    follower.meeting->Leave(follower.main);
    EXPECT_EQ(follower.meeting->StagedSeedCount(), 0u) << "a staged seed outlived the leave";
    EXPECT_EQ(CountMeetingLines(follower, "setUpForLeader", "processing previously received"), 0u);
    const auto told = follower.HostErrors();
    for (std::size_t i = errors_before; i < told.size(); ++i) ADD_FAILURE() << told[i].printf();
  }
}

// Who may send a key-pack mapping or a lock request, seen through an item
// that does not parse: one that passes the sender rule fails its parse and
// is logged, one that does not is dropped without a line.
struct SenderRuleCase {
  std::string category;
  std::size_t to;
  std::size_t from;
  bool handled;
};

class MeetingSenderRuleTest : public MeetingIntakeTest,
                              public ::testing::WithParamInterface<SenderRuleCase> {};

TEST_P(MeetingSenderRuleTest, ItemsFailingTheRuleAreDroppedSilently) {
  const SenderRuleCase& c = GetParam();
  leadWith(0);
  HubParticipant& to = hub[c.to];
  post(to, hub[c.from], c.category);
  drain(to);
  EXPECT_EQ(CountMeetingLines(to, "handleBulletinBoardPost",
                              "E Ignoring " + hub[c.from].me.printf_short() + " for " + c.category +
                                  " because of failure to process their request: "),
            c.handled ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    KeyPacksAndLockRequests, MeetingSenderRuleTest,
    ::testing::Values(SenderRuleCase{kBulletinBoardCategoryParticipantKeyPack, 0, 1, true},
                      SenderRuleCase{kBulletinBoardCategoryParticipantKeyPack, 1, 2, false},
                      SenderRuleCase{kBulletinBoardCategoryMeetingLockRequest, 0, 1, true},
                      SenderRuleCase{kBulletinBoardCategoryMeetingLockRequest, 0, 0, false},
                      SenderRuleCase{kBulletinBoardCategoryMeetingLockRequest, 1, 0, false},
                      SenderRuleCase{kBulletinBoardCategoryMeetingLockRequest, 1, 2, false},
                      SenderRuleCase{"no-such-category", 0, 1, false}));

TEST_F(MeetingIntakeTest, TheLeadersKeyPackOnlyQueuesALeaderChange) {
  leadWith(0);
  const std::string queued = "D queueing LPL OnLeaderChange from leader PKP";
  for (HubParticipant* p : {&leader, &follower}) {
    // The leader's own post of its key pack may still be queued: handle it
    // first, so that only the post below is counted.
    drain(*p);
    const std::size_t before = CountMeetingLines(*p, "handleBulletinBoardPost", queued);
    post(*p, leader, kBulletinBoardCategoryParticipantKeyPack);
    drain(*p);
    EXPECT_EQ(CountMeetingLines(*p, "handleBulletinBoardPost", queued), before + 1);
    // The mapping itself was never parsed.
    EXPECT_EQ(CountMeetingLines(*p, "handleBulletinBoardPost", "E Ignoring"), 0u);
  }
}

// The leader's meeting is being left when a key-pack mapping reaches it: its
// host has shut the meeting down (the leave's first step), so the read the
// intake needs (a newcomer's pack, a known participant's challenge) is given
// up; or only its queue has (the leave's second), so the box sealed for a
// known participant is refused, as is the rejection of a kicked one at the
// admission check. The leave ends the work as no failure: nobody is rekeyed
// or refused for it, and no error line tells of it.
enum class LeaveStep { kMeetingShut, kQueueShut, kBothShut };
struct LeaveCutsShortCase {
  const char* name;
  bool known_author;
  LeaveStep leave;
  bool author_kicked = false;
};

class MeetingIntakeLeaveTest : public MeetingIntakeTest,
                               public ::testing::WithParamInterface<LeaveCutsShortCase> {};

TEST_P(MeetingIntakeLeaveTest, AMappingTheLeaveCutsShortIsNoFailure) {
  leadWith(0);
  ASSERT_TRUE(hub.Settle());
  const HubParticipant* author_seat = &follower;
  if (GetParam().author_kicked) {
    ASSERT_NO_FATAL_FAILURE(kickFollower());
    author_seat = &rejoinKickedFollower();
  } else if (GetParam().known_author) {
    // A member keyed under its pack already costs its mapping nothing.
    author_seat = &joinUnheardByTheLeader(hub.Seat(MeetingHub::ParticipantAt(3)));
  }
  drain(leader);
  const std::size_t rejections_before = leader.app.log().Count("OnParticipantRejected");
  const std::size_t errors_before = leader.HostErrors().size();
  const MeetingParticipant author =
      GetParam().known_author ? author_seat->me : MeetingHub::ParticipantAt(3);
  const std::vector<std::uint8_t> bytes = mappingTo(
      GetParam().known_author ? hub.KeyPackHash(author_seat->index) : std::string(32, '\x5a'));
  if (GetParam().leave != LeaveStep::kQueueShut) {
    leader.ja.ShutdownMeeting(leader.main, hub.desc, leader.me);
  }
  if (GetParam().leave != LeaveStep::kMeetingShut) {
    leader.manager.ShutdownMeeting(hub.desc, leader.me);
  }
  EXPECT_EQ(leader.meeting->OnBulletinBoardPost(leader.main, author,
                                                kBulletinBoardCategoryParticipantKeyPack, bytes),
            0);
  drain(leader);
  // The take-down reaches the worker, which logs it as the owner's own end.
  std::vector<std::string> errors;
  bool ended = false;
  for (const auto& entry : leader.user.logger.entries()) {
    if (entry.line.find("shutdown") == std::string::npos) continue;
    if (entry.level == LogLevel_Error) errors.push_back(entry.line);
    ended = ended || entry.line.find("ended by its owner's take-down") != std::string::npos;
  }
  EXPECT_THAT(errors, IsEmpty());
  EXPECT_TRUE(ended);
  EXPECT_EQ(CountMeetingLines(leader, "onBBParticipantKeyPackMapping", "starting a full rekey"),
            0u);
  EXPECT_EQ(CountMeetingLines(leader, "onBBParticipantKeyPackMapping", "removing them"), 0u);
  hub.Heartbeat();
  EXPECT_EQ(leader.app.log().Count("OnParticipantRejected"), rejections_before);
  const auto told = leader.HostErrors();
  for (std::size_t i = errors_before; i < told.size(); ++i) ADD_FAILURE() << told[i].printf();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, MeetingIntakeLeaveTest,
    ::testing::Values(
        LeaveCutsShortCase{"ANewcomersPack", false, LeaveStep::kMeetingShut},
        LeaveCutsShortCase{"AKnownParticipantsChallenge", true, LeaveStep::kMeetingShut},
        LeaveCutsShortCase{"AKnownParticipantsBox", true, LeaveStep::kQueueShut},
        LeaveCutsShortCase{"AKickedParticipantsRejection", true, LeaveStep::kBothShut, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A second host thread takes the leader's meeting down just as the leader's
// worker judges a kicked participant's mapping at the admission check, under
// the list's lock: the host lets go of the meeting, or begins its Leave (the
// meeting and its queue shut). That lands there; the Leave, from that thread
// too, then stops the meeting's threads as the worker goes on. The check is
// reached, the Leave returns, and the end is no failure: the kicked
// participant is not told rejected once the meeting is shut, and no error
// line tells of either.
enum class TakeDownAtTheCheck { kRelease, kLeavesFirstSteps };

class MeetingTakeDownAtTheAdmissionCheckTest
    : public MeetingIntakeTest,
      public ::testing::WithParamInterface<TakeDownAtTheCheck> {};

TEST_P(MeetingTakeDownAtTheAdmissionCheckTest, IsNoFailure) {
  leadWith(0);
  ASSERT_TRUE(hub.Settle());
  ASSERT_NO_FATAL_FAILURE(kickFollower());
  const HubParticipant& again = rejoinKickedFollower();
  drain(leader);
  const std::size_t rejections_before = leader.app.log().Count("OnParticipantRejected");
  const std::size_t errors_before = leader.HostErrors().size();
  const std::size_t lines_before = leader.user.logger.entries().size();
  const std::vector<std::uint8_t> bytes = mappingTo(hub.KeyPackHash(again.index));
  bool landed = false;
  AdmissionCheckHook::Arm(again.me, [&] {
    testing::OnAnotherThread([&] {
      const auto host_thread = Context::NewMainThreadContext(Context::JB_MEETING);
      if (GetParam() == TakeDownAtTheCheck::kRelease) {
        leader.meeting->HostReleased(host_thread);
      } else {
        leader.ja.ShutdownMeeting(host_thread, hub.desc, leader.me);
        leader.manager.ShutdownMeeting(hub.desc, leader.me);
      }
    });
    landed = true;
  });
  EXPECT_EQ(leader.meeting->OnBulletinBoardPost(leader.main, again.me,
                                                kBulletinBoardCategoryParticipantKeyPack, bytes),
            0);
  drain(leader);
  AdmissionCheckHook::Disarm();
  ASSERT_TRUE(landed) << "no mapping of the kicked author reached the admission check";
  testing::OnAnotherThread(
      [&] { leader.meeting->Leave(Context::NewMainThreadContext(Context::JB_MEETING)); });
  hub.Heartbeat();
  EXPECT_EQ(leader.app.log().Count("OnParticipantRejected"), rejections_before);
  EXPECT_THAT(errorLinesFrom(leader, lines_before), IsEmpty());
  const auto told = leader.HostErrors();
  for (std::size_t i = errors_before; i < told.size(); ++i) ADD_FAILURE() << told[i].printf();
}

INSTANTIATE_TEST_SUITE_P(FromASecondHostThread, MeetingTakeDownAtTheAdmissionCheckTest,
                         ::testing::Values(TakeDownAtTheCheck::kRelease,
                                           TakeDownAtTheCheck::kLeavesFirstSteps),
                         [](const auto& info) {
                           return info.param == TakeDownAtTheCheck::kRelease
                                      ? std::string("TheRelease")
                                      : std::string("TheLeavesFirstSteps");
                         });

// A second host thread takes a follower's meeting down just as its worker,
// set up for the leader named at last, opens the first of two seed boxes
// staged before: the host lets go of the meeting, or begins its Leave (the
// meeting and its queue shut). The leader's key pack is read by then, so
// opening the box calls no host (its mapping is on the board before the
// follower names it). That lands there; the Leave, or the Retire
// that follows a release, then ends the meeting from that thread. The end
// is no failure: no staged box outlives it, no error line tells of it, and
// the worker's set-up reaches the host no more once the take-down returned.
struct TakeDownAtAStagedBox {
  const char* name;
  bool release;
  void (Meeting::*end)(const std::shared_ptr<Context>&);
};

class MeetingTakeDownAtAStagedBoxTest : public MeetingIntakeTest,
                                        public ::testing::WithParamInterface<TakeDownAtAStagedBox> {
 protected:
  std::size_t hostCalls() const {
    return follower.app.log().All().size() + follower.jexo_app.log().All().size();
  }
  // Whether the follower has read the leader's key pack from the store.
  bool leadersPackRead() {
    const auto read = follower.app.ReadKeys();
    return hub.KeyPackPosted(0) &&
           std::find(read.begin(), read.end(), hub.KeyPackValueKey(0)) != read.end();
  }
};

TEST_P(MeetingTakeDownAtAStagedBoxTest, IsNoFailure) {
  for (int i = 0; i < 2; ++i) post(follower, leader, kBulletinBoardCategoryMeetingSeed);
  drain(follower);
  const std::size_t errors_before = follower.HostErrors().size();
  std::atomic<bool> landed{false};
  std::size_t lines_when_down = 0;
  std::size_t calls_when_down = 0;
  bool pack_read_first = false;
  follower.user.logger.ActAtLine(
      "processing previously received kBulletinBoardCategoryMeetingSeed", [&] {
        pack_read_first = leadersPackRead();
        testing::OnAnotherThread([&] {
          const auto host_thread = Context::NewMainThreadContext(Context::JB_MEETING);
          if (GetParam().release) {
            follower.meeting->HostReleased(host_thread);
          } else {
            follower.ja.ShutdownMeeting(host_thread, hub.desc, follower.me);
            follower.manager.ShutdownMeeting(hub.desc, follower.me);
          }
        });
        calls_when_down = hostCalls();
        lines_when_down = follower.user.logger.entries().size();
        landed = true;
      });
  ASSERT_TRUE(hub.SetLeaderOnceLeaderMapped(0));
  const bool reached = hub.PumpUntil([&] { return landed.load(); });
  follower.user.logger.ActAtLine("", nullptr);
  ASSERT_TRUE(reached) << "the follower's set-up opened no staged box";
  ASSERT_TRUE(pack_read_first) << "the set-up opened the box without the leader's pack at hand";
  drain(follower);
  EXPECT_EQ(hostCalls(), calls_when_down) << "the host was called after the take-down returned";
  testing::OnAnotherThread([&] {
    (*follower.meeting.*GetParam().end)(Context::NewMainThreadContext(Context::JB_MEETING));
  });
  hub.Heartbeat();
  EXPECT_EQ(follower.meeting->StagedSeedCount(), 0u) << "a staged seed outlived the take-down";
  EXPECT_THAT(errorLinesFrom(follower, lines_when_down), IsEmpty());
  const auto told = follower.HostErrors();
  for (std::size_t i = errors_before; i < told.size(); ++i) ADD_FAILURE() << told[i].printf();
}

INSTANTIATE_TEST_SUITE_P(
    FromASecondHostThread, MeetingTakeDownAtAStagedBoxTest,
    ::testing::Values(TakeDownAtAStagedBox{"TheReleaseThenTheLeave", true, &Meeting::Leave},
                      TakeDownAtAStagedBox{"TheReleaseThenARetire", true, &Meeting::Retire},
                      TakeDownAtAStagedBox{"TheLeavesFirstSteps", false, &Meeting::Leave}),
    [](const auto& info) { return std::string(info.param.name); });

// A follower's host has begun to leave the meeting (it shut the meeting and
// its queue down) when news of a participant whose key pack it never read
// comes: a seed box from it as the new leader (the set-up's and the box's
// reads of its key pack), or its departure (the read of its entry). The
// leave gives the reads up, which is no failure: the box is not staged for
// later, the list not changed by its own entry instead, and no error line
// tells of either.
struct NewsAfterTheLeaveBegan {
  const char* name;
  void (*deliver)(HubParticipant& to, const MeetingParticipant& from);
  const char* func;
  const char* fallback;
};

class MeetingNewsAfterTheLeaveBeganTest
    : public MeetingIntakeTest,
      public ::testing::WithParamInterface<NewsAfterTheLeaveBegan> {};

TEST_P(MeetingNewsAfterTheLeaveBeganTest, IsNoFailure) {
  leadWith(0);
  // The follower's bootstrap with the first leader ends before the count
  // starts: under load the leader's first heartbeat can come after its
  // worker drained, and a bootstrap that read too early tells it then.
  ASSERT_TRUE(hub.Settle());
  const std::size_t before = follower.user.logger.entries().size();
  follower.ja.ShutdownMeeting(follower.main, hub.desc, follower.me);
  follower.manager.ShutdownMeeting(hub.desc, follower.me);
  GetParam().deliver(follower, MeetingHub::ParticipantAt(3));
  drain(follower);
  EXPECT_THAT(errorLinesFrom(follower, before), IsEmpty());
  EXPECT_EQ(CountMeetingLines(follower, GetParam().func, GetParam().fallback), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Leaving, MeetingNewsAfterTheLeaveBeganTest,
    ::testing::Values(
        NewsAfterTheLeaveBegan{"ASeedPostOfANewLeader",
                               [](HubParticipant& to, const MeetingParticipant& from) {
                                 to.meeting->SetLeader(to.main, from);
                                 EXPECT_EQ(to.meeting->OnBulletinBoardPost(
                                               to.main, from, kBulletinBoardCategoryMeetingSeed,
                                               kUnparsable),
                                           0);
                               },
                               "handleMeetingSeedPost", "Staging this meeting seed"},
        NewsAfterTheLeaveBegan{"ADeparture",
                               [](HubParticipant& to, const MeetingParticipant& from) {
                                 to.meeting->OnParticipantLeft(to.main, from,
                                                               ParticipantLeftReason_Left);
                               },
                               "OnParticipantLeft", "removing by the list's own entry"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MeetingIntakeTest, KeyPackValuesAreTakenOnlyByTheLeader) {
  leadWith(0);
  const std::string key = "0123456789abcdef0123";
  for (HubParticipant* p : {&leader, &follower}) {
    p->meeting->OnMeetingValueChanged(p->main, key, kUnparsable);
    drain(*p);
  }
  EXPECT_THAT(MeetingLines(leader, "handleMeetingValueChanged"),
              Contains("D caching incoming PKP: " + key));
  EXPECT_THAT(MeetingLines(leader, "handleMeetingValueChanged"),
              Contains(HasSubstr("E ignoring: bad PKP or not a PKP. key=" + key + "; error: ")));
  EXPECT_THAT(MeetingLines(follower, "handleMeetingValueChanged"),
              Contains("D ignoring key: " + key));
  EXPECT_THAT(MeetingLines(follower, "handleMeetingValueChanged"),
              Not(Contains(HasSubstr("caching incoming PKP"))));
}

TEST_F(MeetingIntakeTest, LatestGenerationIsIgnoredWithoutTheRatchet) {
  follower.meeting->OnMeetingValueChanged(follower.main, kMeetingValueLatestGenerationKey,
                                          latestGeneration(2));
  drain(follower);
  EXPECT_THAT(MeetingLines(follower, "handleMeetingValueChanged"),
              Contains("D ignoring key: " + kMeetingValueLatestGenerationKey));
}

// With the ratchet, a changed latest generation is announced only as a
// step of a seed held here (the list then holds it for the leader's
// heartbeat that announces it): anybody can write "mkg", and a participant
// without seeds announces neither a base nor a step.
class MeetingLatestGenerationTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(MeetingLatestGenerationTest, OnlyRatchetStepsAreAnnounced) {
  const std::uint32_t generation = GetParam();
  MeetingHub hub{1};
  HubParticipant& p = hub[0];
  p.meeting->Join(p.main, p.me);
  p.meeting->SetMeetingOption(p.main, MeetingOptionType_RATCHET, true);
  p.meeting->OnMeetingValueChanged(p.main, kMeetingValueLatestGenerationKey,
                                   latestGeneration(generation));
  ASSERT_TRUE(DrainMeetingWorker(hub, p));
  EXPECT_EQ(CountMeetingLines(p, "handleMeetingValueChanged", "mkg"), 0u);
  const auto queued = [&] {
    const auto lines = testing::LoggedMessages(p.user.logger, "LPL", "OnKeyRotation");
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("queueing Jexo app key rotation callback: state: 0 gen: " +
                              std::to_string(generation));
    });
  };
  EXPECT_FALSE(hub.PumpUntil(queued, std::chrono::milliseconds(300)));
}

INSTANTIATE_TEST_SUITE_P(BaseAndStep, MeetingLatestGenerationTest,
                         ::testing::Values(256u, 257u, 0x7fff0001u));

// Anybody can spoil "mkg": a value that is no generation, names none, names
// no key another can follow or one past the keys numbered from the signed
// list is refused, and costs nothing else: no internal error, no host
// error, no rotation.
struct SpoiledLatestGeneration {
  const char* name;
  std::vector<std::uint8_t> value;
  friend void PrintTo(const SpoiledLatestGeneration& row, std::ostream* os) { *os << row.name; }
};

class MeetingSpoiledLatestGenerationTest
    : public ::testing::TestWithParam<SpoiledLatestGeneration> {};

TEST_P(MeetingSpoiledLatestGenerationTest, IsRefusedAndChangesNothing) {
  MeetingHub hub{1};
  HubParticipant& p = hub[0];
  p.meeting->Join(p.main, p.me);
  p.meeting->SetMeetingOption(p.main, MeetingOptionType_RATCHET, true);
  ASSERT_TRUE(DrainMeetingWorker(hub, p));
  const std::size_t from = p.user.logger.entries().size();
  p.meeting->OnMeetingValueChanged(p.main, kMeetingValueLatestGenerationKey, GetParam().value);
  ASSERT_TRUE(DrainMeetingWorker(hub, p));
  // The host hears of any error the worker reported at its next Heartbeat.
  p.Heartbeat();
  EXPECT_THAT(MeetingLines(p, "readLatestGeneration"),
              Contains(::testing::StartsWith("I refused \"mkg\": ")));
  EXPECT_THAT(errorLinesFrom(p, from), IsEmpty());
  EXPECT_THAT(p.HostErrors(), IsEmpty());
  EXPECT_THAT(testing::LoggedMessages(p.user.logger, "LPL", "OnKeyRotation"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Spoilings, MeetingSpoiledLatestGenerationTest,
    ::testing::Values(SpoiledLatestGeneration{"Garbled", kUnparsable},
                      SpoiledLatestGeneration{"Empty", {}},
                      SpoiledLatestGeneration{"OfNoKey", latestGeneration(0x05)},
                      SpoiledLatestGeneration{"OfTheLastKey", latestGeneration(0xffffff05)},
                      SpoiledLatestGeneration{"NoListNames", latestGeneration(0x305)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
