// A keying pass of the leader, a full key or a ratchet step, that is still
// under way when the host moves the lead to another member: the pass ends
// with the lead it began under, and the member that leads now keys everyone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/latest_generation_value.h"
#include "meeting/lead_move_fixture.h"
#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "meeting/outbound_meeting_value.h"
#include "meeting/ratchet.h"
#include "support/hub_logs_on_failure.h"
#include "support/meeting_hub.h"
#include "support/system_meeting_media.h"

namespace jexobase {
namespace {

using testing::Held;
using testing::kKeyedWithin;
using testing::LeadMove;
using testing::MeetingLeadMoveFixture;
using testing::Pass;

// Either pass is held at one of its reads.
class MeetingPassAcrossLeadChangeTest : public MeetingLeadMoveFixture,
                                        public ::testing::WithParamInterface<LeadMove> {};

// The old leader writes no box and no "mkg" once the lead moved; the key its
// pass made reaches nobody else, and nothing of it is told to the host as a
// failure; the member that leads at the end keys every one still there.
TEST_P(MeetingPassAcrossLeadChangeTest, ThePassEndsWithItsLeadAndTheNewLeaderKeysEveryone) {
  const LeadMove& move = GetParam();
  // A failure seen under load only is told by what each library did.
  const testing::HubLogsOnFailure logs_on_failure{hub};
  const bool step = move.pass == Pass::kStep;
  // Who is in the meeting once the pass began: p2 leaves for the full key,
  // p3 joins for the step.
  std::vector<std::size_t> members = {0, 1};
  // The newcomer's mapping reaches p1 only once p1 leads and its pass is at
  // its numbering, before it made any key.
  if (move.successor_steps_first) hub[1].app.HoldPosts(kBulletinBoardCategoryParticipantKeyPack);
  if (step) {
    enter(3);
    hub[3].Adapter().SetLeader(hub[0].me);
    members = {0, 1, 2, 3};
  }
  for (std::size_t i : {0, 1}) hub[i].app.KeepWrites(kMeetingValueLatestGenerationKey);
  const std::size_t held_for = step ? 3 : 1;
  bool held = false;
  std::size_t boxes_before = 0;
  std::size_t boxes_to_newcomer = 0;
  std::size_t made_writes = 0;
  std::uint32_t held_pass = 0;
  // The old leader's key of that generation: the new leader may make one of
  // the same generation, its own.
  std::vector<std::uint8_t> held_key;
  std::vector<std::size_t> rotations_before(4, 0);
  std::vector<std::size_t> stay = members;
  const bool at_numbering = move.held == Held::kNumbering;
  auto const hold = [&] {
    held = true;
    boxes_before = boxesBy(0);
    made_writes = hub[0].app.KeptWrites(kMeetingValueLatestGenerationKey).size();
    // Read at the numbering, the pass has made no key yet.
    if (auto const made = madeBy(0); !at_numbering && !made.empty()) held_pass = made.back();
    if (held_pass != 0) held_key = keyOf(0, held_pass);
    for (std::size_t i : members) rotations_before[i] = hub[i].app.log().Count("OnKeyRotation");
    if (move.newcomer_leaves) {
      boxes_to_newcomer = boxesTo(3);
      leave(3, {0, 1, 2});
      stay = {0, 1, 2};
    }
    if (move.successor_steps_first) holdP1sNextPass();
    for (std::size_t leader : move.leaders) {
      // Each new leader starts taking over while the old one's pass waits
      // for its host, which answers within its time-out; a step, held on
      // the old leader's worker, holds that device's own changes back too.
      // Held at its numbering, the old leader reads "mkg" before the new
      // one writes its own: the store still lets its pass number on.
      leadTo(leader, stay);
      // p1's own pass waits on its thread, not inside a host call: every
      // other call of p1's, its box for p3 and its take-over's reads, is
      // answered at once, and the meeting's time stands still, so the old
      // leader's held write is still within its time-out once the lead
      // comes back.
      if (move.successor_steps_first && leader == move.leaders.front()) {
        EXPECT_TRUE(hub.PumpUntil([&] { return p1sPassWaits(); })) << "p1 never began its pass";
        hub[1].app.ReleasePosts(kBulletinBoardCategoryParticipantKeyPack);
        EXPECT_TRUE(hub.PumpUntil([&] { return boxesFrom(1, 3) != 0; }))
            << "p1 stepped nothing for p3 while its own pass waited";
        letP1sPassGoOn();
      }
      if (!at_numbering) hub.Settle();
      if (move.keyed_before_moving_on && leader != move.leaders.back()) {
        EXPECT_TRUE(hub.PumpWithClockUntil(
            [&] {
              auto const newest = hub[leader].Adapter().GetLatestMeetingKeyGeneration();
              return newest.is_result() &&
                     std::ranges::count(madeBy(leader), newest.get_result()) != 0 &&
                     sameKey(stay, leader);
            },
            kKeyedWithin))
            << "p" << leader << " keyed nobody on a key of its own before the lead moved on";
      }
    }
  };
  const WriteHookRemoved remove_hook{hub};
  if (move.held == Held::kLatestGenerationWrite) {
    holdAtP0sLatestGenerationWrite(hold);
  } else {
    hub[0].app.BeforeNextRead(at_numbering ? kMeetingValueLatestGenerationKey
                                           : MeetingKeyChallenger::mvkey(hub[held_for].me),
                              hold);
  }
  if (step) {
    for (std::size_t i : {0, 1, 2}) hub[i].Adapter().OnParticipantJoin(hub[3].me);
  } else {
    leave(2, {0, 1});
    hub.clock.Advance(std::chrono::seconds(10));
  }
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return held; }, kKeyedWithin)) << "never held";
  if (HasFatalFailure()) return;
  const std::size_t last = move.leaders.back();
  EXPECT_TRUE(hub.PumpWithClockUntil([&] { return sameKey(stay, last); }, kKeyedWithin))
      << "not every member is on p" << last << "'s newest key:" << keysHeld(stay, last);
  // The new leader can key everyone before the held pass has ended.
  ASSERT_TRUE(hub.Settle());

  const auto made = hub[0].app.KeptWrites(kMeetingValueLatestGenerationKey);
  ASSERT_GE(made.size(), made_writes);
  if (last != 0) {
    EXPECT_EQ(boxesBy(0), boxes_before) << "the old leader boxed after the lead moved";
    EXPECT_EQ(made.size(), made_writes) << "the old leader wrote \"mkg\" after the lead moved";
  }
  // The held pass's key reaches nobody else: a full key only by its boxes;
  // a step the members derive from the key they hold, so only the newcomer
  // holds it by a box, and a leader that followed may have made that same
  // step for it.
  const std::optional<std::size_t> maker = madeByAFollowingLeader(move, held_pass);
  if (move.successor_steps_first) {
    EXPECT_EQ(maker, std::optional<std::size_t>(1))
        << "p1 made no step of " << held_pass << ", p1 made "
        << ::testing::PrintToString(madeBy(1));
  }
  for (std::size_t i : stay) {
    if (held_key.empty() || i == 0 || (step && (i != 3 || maker))) continue;
    EXPECT_NE(keyOf(i, held_pass), held_key) << "p" << i << " holds the held pass's " << held_pass;
  }
  // Nor does the old leader's host switch to it once the lead came back. It
  // hears of that generation only as the key of a leader that made it
  // meanwhile, which the old leader, following it, holds in its place.
  if (last == 0 && held_pass != 0) {
    for (std::uint32_t g : rotationsTold(0, rotations_before[0])) {
      if (g != held_pass) continue;
      EXPECT_TRUE(maker && sameKeyOf(0, *maker, g)) << "p0 was told of the held pass's key";
    }
  }
  // Following another, the old leader's host hears of no key but the
  // leader's.
  if (last != 0) {
    for (std::uint32_t g : rotationsTold(0, rotations_before[0])) {
      EXPECT_TRUE(sameKeyOf(0, last, g)) << "p0 was told of " << g;
    }
  }
  for (ErrorDesc const& told : rekeyFailuresTold(0)) ADD_FAILURE() << told.get_error_msg();
  EXPECT_EQ(countLogged(0, "failed to rekey"), 0u) << "the pass ended as a failure";
  if (move.newcomer_leaves) {
    EXPECT_EQ(boxesTo(3), boxes_to_newcomer) << "the newcomer was boxed after it left";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MeetingPassAcrossLeadChangeTest,
    ::testing::Values(
        LeadMove{"AFullKeyAsTheLeadGoes", Pass::kFullKey, Held::kChallenges, {1}, false},
        LeadMove{
            "AFullKeyAsTheLeadGoesAndComesBack", Pass::kFullKey, Held::kChallenges, {1, 0}, false},
        LeadMove{
            "AFullKeyAsTheLeadGoesWhileItNumbers", Pass::kFullKey, Held::kNumbering, {1}, false},
        LeadMove{"AStepAsTheLeadGoes", Pass::kStep, Held::kChallenges, {1}, false},
        LeadMove{"AStepAsTheLeadGoesAndComesBack", Pass::kStep, Held::kChallenges, {1, 0}, false},
        LeadMove{"AStepAsTheLeadGoesWhileItNumbers", Pass::kStep, Held::kNumbering, {1}, false},
        LeadMove{
            "AStepAsItsNewcomerLeavesAndTheLeadGoes", Pass::kStep, Held::kChallenges, {1}, true},
        LeadMove{"AFullKeyAsTheLeadGoesWhileItWrites",
                 Pass::kFullKey,
                 Held::kLatestGenerationWrite,
                 {1},
                 false},
        LeadMove{"AFullKeyAsTheLeadGoesAndComesBackWhileItWrites",
                 Pass::kFullKey,
                 Held::kLatestGenerationWrite,
                 {1, 0},
                 false},
        LeadMove{"AStepAsTheLeadGoesWhileItWrites",
                 Pass::kStep,
                 Held::kLatestGenerationWrite,
                 {1},
                 false},
        LeadMove{"AStepAsTheLeadGoesAndComesBackWhileItWrites",
                 Pass::kStep,
                 Held::kLatestGenerationWrite,
                 {1, 0},
                 false},
        LeadMove{"AStepAsTheLeadGoesToALeaderSteppingForItWhileItWrites",
                 Pass::kStep,
                 Held::kLatestGenerationWrite,
                 {1},
                 false,
                 false,
                 true},
        LeadMove{"AStepAsTheLeadGoesToALeaderSteppingForItAndComesBackWhileItWrites",
                 Pass::kStep,
                 Held::kLatestGenerationWrite,
                 {1, 0},
                 false,
                 false,
                 true},
        LeadMove{"AFullKeyAsTheLeadGoesToAKeyOfItsOwnAndComesBackWhileItWrites",
                 Pass::kFullKey,
                 Held::kLatestGenerationWrite,
                 {1, 0},
                 false,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// p0's full pass for p2's leave is held at its "mkg" write, its key made:
// p1 takes over and, not seeing that key, makes one of the same generation,
// its own; p0 loses p1's box of it and sees no list of p1's until p1 has
// stepped that key for p3. The key p0's pass made is nobody else's: p0 steps
// nothing from it and ends on p1's key once it reads p1's boxes again,
// whether p1's list reaches it after the pass ended or while it is held.
class MeetingHeldKeyAfterItsLeadTest : public MeetingLeadMoveFixture {
 protected:
  bool hearsEachOther(std::size_t a, std::size_t b) {
    return testing::HearEachOther(*hub[a].Adapter().GetE2EEMeetingCrypto(), hub[a].me,
                                  *hub[b].Adapter().GetE2EEMeetingCrypto(), hub[b].me);
  }

  void successorStepsPastTheHeldKey(bool list_while_held) {
    hub[1].app.KeepWrites(kMeetingValueLatestGenerationKey);
    hub[0].app.KeepWrites(kMeetingValueLatestGenerationKey);
    bool held = false;
    std::uint32_t held_pass = 0;
    std::size_t rotations_before = 0;
    auto const hold = [&] {
      held = true;
      held_pass = madeBy(0).back();
      rotations_before = hub[0].app.log().Count("OnKeyRotation");
      hub[0].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
      ASSERT_TRUE(leadToP1UnheardByP0(held_pass))
          << "p1 made no key of the held pass's generation " << held_pass;
      // Past its switch delay, p1 steps that key for a newcomer.
      ASSERT_TRUE(hub.Settle());
      hub.clock.Advance(std::chrono::seconds(3));
      ASSERT_TRUE(hub.Settle());
      enter(3);
      hub[3].Adapter().SetLeader(hub[1].me);
      for (std::size_t i : {0, 1}) hub[i].Adapter().OnParticipantJoin(hub[3].me);
      ASSERT_TRUE(hub.PumpWithClockUntil(
          [&] {
            return encrypting(1) == held_pass + 1 && sameKey({1, 3}, 1);
          },
          kKeyedWithin))
          << "p1 stepped nobody past " << held_pass;
      p0HearsP1Again();
      // Held on, the pass still runs while p0 reads p1's lists.
      if (list_while_held) {
        hub.PumpWithClockUntil([&] { return encrypting(0) == held_pass + 1; }, kKeyedWithin);
      }
    };
    const WriteHookRemoved remove_hook{hub};
    holdAtP0sLatestGenerationWrite(hold);
    leave(2, {0, 1});
    hub.clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return held; }, kKeyedWithin)) << "never held";
    if (HasFatalFailure()) return;
    EXPECT_TRUE(hub.PumpWithClockUntil(
        [&] {
          return sameKey({0, 1, 3}, 1) && hearsEachOther(0, 1) && hearsEachOther(0, 3);
        },
        kKeyedWithin))
        << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
    ASSERT_TRUE(hub.Settle());
    for (std::uint32_t g : rotationsTold(0, rotations_before)) {
      EXPECT_TRUE(sameKeyOf(0, 1, g)) << "p0 was told of " << g;
    }
  }
};

TEST_F(MeetingHeldKeyAfterItsLeadTest, TheSuccessorsListComesOnceThePassEnded) {
  successorStepsPastTheHeldKey(false);
}

TEST_F(MeetingHeldKeyAfterItsLeadTest, TheSuccessorsListComesWhileThePassIsHeld) {
  successorStepsPastTheHeldKey(true);
}

// p0's full pass for p2's leave is held at its read of the challenges, its
// key made and "mkg" written, the last read before its list would announce
// the key, while the host moves the lead on: p1 makes a key of the same
// generation, its own, whose box p0 does not get, and p0 hears p1's lists
// again while the read is still unanswered. From the lead change on, p0's
// unannounced key is nobody's: no member holds it or its step, whether a
// list names that generation or the step past it, the lead comes back to
// p0 and a newcomer asks it for a key, or the lead moves on once more.
struct HeldKeyLeadMove {
  const char* name;
  // The leaders the host names, in turn, while the read is held.
  std::vector<std::size_t> leaders;
  // Whether p3 joins under the last of them, once p0 heard p1's lists.
  bool newcomer_joins;
  friend void PrintTo(const HeldKeyLeadMove& move, std::ostream* os) { *os << move.name; }
};

class MeetingHeldKeyFixture : public MeetingLeadMoveFixture {
 protected:
  // No member holds the held pass's key, nor the step derived from it;
  // checked while the pass is held, unless `when` says it ended.
  void expectNobodyHoldsTheHeldKey(const std::vector<std::size_t>& members, const char* when) {
    if (std::string(when) != kPassEnded) {
      EXPECT_EQ(countLogged(0, "is boxed for nobody") + countLogged(0, "failed to rekey"), 0u)
          << "the pass went on before the check " << when;
    }
    for (std::size_t i : members) {
      EXPECT_NE(keyOf(i, held_pass), held_key)
          << "p" << i << " holds p0's " << held_pass << " " << when;
    }
    // A legacy key has no step.
    if (!ratchet) return;
    const SecretKeySeed own(held_key.data(), held_key.size(), held_pass);
    const auto step_seed = ratchetOnce(own).Seed();
    const std::vector<std::uint8_t> step(step_seed.begin(), step_seed.end());
    for (std::size_t i : members) {
      EXPECT_NE(keyOf(i, held_pass + 1), step)
          << "p" << i << " holds the step of p0's " << held_pass << " " << when;
    }
  }

  static constexpr const char* kPassEnded = "once the pass ended";
  std::uint32_t held_pass = 0;
  std::vector<std::uint8_t> held_key;
};

// Each move on either key scheme.
class MeetingHeldKeyAcrossLeadChangesTest
    : public MeetingHeldKeyFixture,
      public ::testing::WithParamInterface<std::tuple<HeldKeyLeadMove, bool>> {
 protected:
  MeetingHeldKeyAcrossLeadChangesTest() { ratchet = std::get<1>(GetParam()); }
  const HeldKeyLeadMove& move() const { return std::get<0>(GetParam()); }
};

TEST_P(MeetingHeldKeyAcrossLeadChangesTest, NobodyHoldsTheKeyTheHeldPassMade) {
  // A failure seen under load only is told by what each library did.
  const testing::HubLogsOnFailure logs_on_failure{hub};
  for (std::size_t i : {0, 1}) hub[i].app.KeepWrites(kMeetingValueLatestGenerationKey);
  std::vector<std::size_t> members = {0, 1};
  bool held = false;
  auto const hold = [&] {
    held = true;
    held_pass = madeBy(0).back();
    held_key = keyOf(0, held_pass);
    // The clock's move that began the pass is due for p0's next heartbeat
    // too: it lands and p1 hears it before the lead moves, so that p1 takes
    // over from p0's newest list.
    ASSERT_TRUE(hub.Settle());
    // p0 neither gets p1's box of that generation nor reads it on the
    // board until the pass can go on.
    hub[0].app.HoldPosts(kBulletinBoardCategoryMeetingSeed);
    hub[0].app.ReadWithout(hub[1].me);
    struct BoxesReachP0Again {
      testing::HubMeetingApp& app;
      ~BoxesReachP0Again() {
        app.ReadInFull();
        app.ReleasePosts(kBulletinBoardCategoryMeetingSeed);
      }
    } const again{hub[0].app};
    ASSERT_TRUE(leadToP1UnheardByP0(held_pass))
        << "p1 made no key of the held pass's generation " << held_pass;
    p0HearsP1Again();
    ASSERT_TRUE(hub.Settle());
    expectNobodyHoldsTheHeldKey(members, "once p0 heard p1's list");
    for (std::size_t k = 1; k < move().leaders.size(); ++k) {
      leadTo(move().leaders[k], members);
      ASSERT_TRUE(hub.Settle());
      expectNobodyHoldsTheHeldKey(members, "after a further lead change");
    }
    if (!move().newcomer_joins) return;
    // Past the switch delay of p1's key, the last leader steps for p3.
    hub.clock.Advance(std::chrono::seconds(3));
    ASSERT_TRUE(hub.Settle());
    enter(3);
    hub[3].Adapter().SetLeader(hub[move().leaders.back()].me);
    for (std::size_t i : members) hub[i].Adapter().OnParticipantJoin(hub[3].me);
    members.push_back(3);
    // Without moving the clock: the pass's read gives up in the meeting's
    // time. A leader that follows steps its own key for p3 at once.
    ASSERT_TRUE(hub.Settle());
    if (move().leaders.back() != 0) {
      EXPECT_NE(boxesTo(3), 0u) << "p3 got no key";
    }
    expectNobodyHoldsTheHeldKey(members, "once p3 joined");
  };
  hub[0].app.BeforeNextRead(MeetingKeyChallenger::mvkey(hub[1].me), hold);
  leave(2, {0, 1});
  hub.clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return held; }, kKeyedWithin)) << "never held";
  if (HasFatalFailure()) return;
  ASSERT_TRUE(hub.Settle());
  expectNobodyHoldsTheHeldKey(members, kPassEnded);
  const std::size_t last = move().leaders.back();
  EXPECT_TRUE(hub.PumpWithClockUntil([&] { return sameKey(members, last); }, kKeyedWithin))
      << "not every member is on p" << last << "'s newest key:" << keysHeld(members, last);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MeetingHeldKeyAcrossLeadChangesTest,
    ::testing::Combine(
        ::testing::Values(HeldKeyLeadMove{"TheSuccessorListsTheHeldGeneration", {1}, false},
                          HeldKeyLeadMove{"TheSuccessorStepsPastIt", {1}, true},
                          HeldKeyLeadMove{"TheLeadComesBackForANewcomer", {1, 0}, true},
                          HeldKeyLeadMove{"TheLeadMovesOnTwice", {1, 0, 1}, true},
                          HeldKeyLeadMove{"TheLeadMovesBackAndForthManyTimes",
                                          {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
                                          true}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_Ratchet" : "_Legacy");
    });

// The host moves the lead on right after p0's list took its full key for
// p2's leave, before the pass boxed it to anybody: p1 heard neither that
// list nor p0's "mkg", so it makes a key of the same generation, its own,
// whose box p0 does not get. p0's key reached nobody: from the lead change
// on, nobody holds it, p0 neither.
// The same on either key scheme: a legacy key has no step, and its
// generation is the one after the listed key's.
class MeetingKeyBoxedToNobodyTest : public MeetingHeldKeyFixture,
                                    public ::testing::WithParamInterface<bool> {
 protected:
  MeetingKeyBoxedToNobodyTest() { ratchet = GetParam(); }
};

TEST_P(MeetingKeyBoxedToNobodyTest, TheLeadGoesRightAfterTheListTookTheKey) {
  for (std::size_t i : {0, 1}) hub[i].app.KeepWrites(kMeetingValueLatestGenerationKey);
  p1MissesP0sKeys();
  hub[0].app.HoldPosts(kBulletinBoardCategoryMeetingSeed);
  // The list takes the key on p0's worker; the lead moves on the host's
  // thread while the worker waits, right past the list's check of the lead.
  holdP0AtItsListUntilTheLeadMoves();
  leave(2, {0, 1});
  hub.clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(hub.PumpWithClockUntil(
      [&] {
        if (p0AtTheList() && held_pass == 0) {
          held_pass = madeBy(0).back();
          held_key = keyOf(0, held_pass);
          leadTo(1, {0, 1});
        }
        return held_pass != 0 && std::ranges::count(madeBy(1), held_pass) != 0 && sameKey({1}, 1);
      },
      kKeyedWithin))
      << "p1 made no key of p0's " << held_pass;
  ASSERT_TRUE(hub.Settle());
  expectNobodyHoldsTheHeldKey({0, 1}, kPassEnded);
  hub[0].app.ReleasePosts(kBulletinBoardCategoryMeetingSeed);
  p1HearsP0Again();
}

INSTANTIATE_TEST_SUITE_P(Schemes, MeetingKeyBoxedToNobodyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ratchet" : "Legacy"; });

}  // namespace
}  // namespace jexobase
