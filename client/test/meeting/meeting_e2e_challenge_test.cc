// A participant's challenge is a plain meeting value: anybody can overwrite
// it just before the leader reads it. The participant trusts its challenge
// as it wrote it, posts a fresh one when the store's copy is not its own or
// a box came without it, and the leader boxes it again: one overwrite keeps
// nobody unkeyed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/case_and_scheme.h"
#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "meeting/ratchet.h"
#include "meeting/seated_meeting.h"
#include "support/hostile_hub_seat.h"
#include "support/hub_logs_on_failure.h"
#include "support/logged_messages.h"
#include "support/meeting_hub.h"
#include "support/shown_participant_info.h"

namespace jexobase {
namespace {

// Far short of the periodic full key, which would key everybody anyway.
constexpr std::chrono::seconds kKeyedWithin{40};

struct Overwrite {
  const char* name;
  // Whose challenge the seat overwrites, just before the leader's next
  // write of "mkg": p3's as it joins, or p1's as p2 leaves.
  std::size_t victim;
  bool at_a_join;
  // How many times in a row, each before the leader's next "mkg".
  int times;
  // The victim's host loses the overwrite's notice and the leader's next
  // box to it: only the box read back from the board shows the victim it
  // was boxed for a challenge not its own.
  bool lost_to_the_victim = false;
};

class MeetingChallengeTest : public ::testing::Test, public testing::SeatedMeeting {
 protected:
  MeetingChallengeTest() : SeatedMeeting(4) {}

  // Has p0 lead and key p1 and p2 with the first generation: their
  // mappings are on the board before p0 leads, so that its first pass keys
  // both.
  void startKeyed() {
    for (std::size_t i : {1u, 2u}) enter(i);
    ASSERT_TRUE(hub.PumpUntil([&] { return hub.KeyPackPosted(1) && hub.KeyPackPosted(2); }));
    enter(0);
    std::uint32_t const first = ratchet ? first_generation : 1;
    ASSERT_TRUE(within(std::chrono::seconds(60),
                       [&] { return encrypting(1) == first && encrypting(2) == first; }));
  }
  // Stores a challenge that is not the victim's own in its place.
  void overwriteChallengeOf(std::size_t victim) {
    mallory.Store(MeetingKeyChallenger::mvkey(hub[victim].me),
                  testing::MeetingHub::Versioned(1, std::vector<std::uint8_t>(16, 0x5a)));
  }
  // Overwrites the victim's challenge before each of the leader's next
  // `times` writes of "mkg", its host losing the notice and the box that
  // follows when `lost`.
  void overwriteBeforeMkg(std::size_t victim, int times, bool lost) {
    if (times == 0) return;
    mallory.BeforeWrite(0, kMeetingValueLatestGenerationKey, [this, victim, times, lost] {
      if (lost) {
        hub[victim].app.LoseEchoes(MeetingKeyChallenger::mvkey(hub[victim].me));
        hub[victim].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
      }
      overwriteChallengeOf(victim);
      overwriteBeforeMkg(victim, times - 1, lost);
    });
  }

  // startKeyed, then five periodic full keys, p1 renewing its challenge
  // meanwhile: the board keeps boxes to p1 sealed with challenges it has
  // since renewed.
  void boxedAtPeriodicFullKeys() {
    ASSERT_NO_FATAL_FAILURE(startKeyed());
    within(std::chrono::seconds(1500), [] { return false; });
  }
  // The fresh challenges participant i posted outside its renewals so far,
  // those `for_a_listed_key` it was never boxed only, or all.
  std::size_t freshChallengesOf(std::size_t i, bool for_a_listed_key = false) {
    auto const lines =
        testing::LoggedMessages(hub[i].user.logger, "MeetingKeyChallenger", "repost");
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](auto const& line) {
          return line.find("posting a fresh one") != std::string::npos &&
                 (!for_a_listed_key || line.find("no box of the leader's") != std::string::npos);
        }));
  }
  // The leader's boxes participant i opened under a challenge of its own.
  std::size_t takenBoxesOf(std::size_t i) {
    auto const lines = testing::LoggedMessages(hub[i].user.logger, "Meeting", "onBBMeetingSeed");
    return static_cast<std::size_t>(
        std::count(lines.begin(), lines.end(), "meeting key challenge accepted"));
  }
  std::size_t challengeWritesOf(std::size_t i) {
    auto const written = hub[i].app.WrittenKeys();
    return static_cast<std::size_t>(
        std::count(written.begin(), written.end(), MeetingKeyChallenger::mvkey(hub[i].me)));
  }
  // The boxes sealed for participant i, each once however often carried.
  std::size_t boxesTo(std::size_t i) {
    std::set<std::vector<std::uint8_t>> boxes;
    for (auto const& post : hub.host.DirectPosts()) {
      if (post.target == hub[i].me && post.item.category == kBulletinBoardCategoryMeetingSeed) {
        boxes.insert(post.item.payload);
      }
    }
    return boxes.size();
  }

  // p2 leaves: whether p0 and p1 switch to one key of a full rekey past
  // `held` within the bound.
  bool p2LeavesAndP1FollowsAFullKeyPast(std::uint32_t held) {
    hub[2].Adapter().Leave();
    for (std::size_t i : {0u, 1u}) {
      hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
    }
    return within(kKeyedWithin, [&] {
      std::uint32_t const g = encrypting(0);
      return getBaseFullGeneration(g) > getBaseFullGeneration(held) && encrypting(1) == g;
    });
  }

  // p1 leaves while p2's host holds every box to it back: returns once p0
  // made the full key for the leave, past `held`, and boxed it to p2.
  void p1LeavesWhileP2sHostHoldsItsBoxes(std::uint32_t held) {
    hub[2].app.HoldPosts(kBulletinBoardCategoryMeetingSeed);
    hub[1].Adapter().Leave();
    for (std::size_t i : {0u, 2u}) {
      hub[i].Adapter().OnParticipantLeave(hub[1].me, ParticipantLeftReason_Left);
    }
    ASSERT_TRUE(within(kKeyedWithin, [&] {
      return getBaseFullGeneration(encrypting(0)) > getBaseFullGeneration(held) &&
             hub[2].app.HeldPosts(kBulletinBoardCategoryMeetingSeed) > 0;
    }));
  }

  // Whether p0 to p3 switch to one key past `held` within the bound.
  bool everyoneOnOneKeyPast(std::uint32_t held) {
    return within(kKeyedWithin, [&] {
      std::uint32_t const g = encrypting(0);
      return g > held && encrypting(1) == g && encrypting(2) == g && encrypting(3) == g;
    });
  }

  // The seat's answer to each post of a victim's challenge: overwritten
  // with a value of its own, each a new one, `times` writes in all.
  class PostOverwriter {
   public:
    PostOverwriter(MeetingChallengeTest& test, std::size_t victim, int times)
        : challenge(MeetingKeyChallenger::mvkey(test.hub[victim].me)), left(times), test_(test) {}
    // On the test thread: a value in the store that is not the seat's own
    // is the victim's post.
    void operator()() {
      auto const stored = test_.hub.host.Value(challenge);
      if (left == 0 || !stored || *stored == written_) return;
      written_ = testing::MeetingHub::Versioned(
          1, std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(0x50 + left)));
      test_.mallory.Store(challenge, written_);
      --left;
    }

    std::string const challenge;
    int left;

   private:
    MeetingChallengeTest& test_;
    std::vector<std::uint8_t> written_;
  };
};

class MeetingChallengeOverwriteTest : public MeetingChallengeTest,
                                      public ::testing::WithParamInterface<Overwrite> {};

TEST_P(MeetingChallengeOverwriteTest, TheVictimIsKeyedWithinTheBound) {
  Overwrite const& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::vector<std::size_t> staying{0, 1};
  std::uint32_t const held = encrypting(2);
  overwriteBeforeMkg(row.victim, row.times, row.lost_to_the_victim);
  if (row.at_a_join) {
    enter(3);
    staying = {0, 1, 2, 3};
  } else {
    hub[2].Adapter().Leave();
    for (std::size_t i : {0u, 1u}) {
      hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
    }
  }
  auto const one_key = [&] {
    std::uint32_t const g = encrypting(0);
    bool const moved =
        row.at_a_join ? g > held : getBaseFullGeneration(g) > getBaseFullGeneration(held);
    return moved && std::all_of(staying.begin(), staying.end(),
                                [&](std::size_t i) { return encrypting(i) == g; });
  };
  EXPECT_TRUE(within(kKeyedWithin, one_key))
      << "p0 encrypts with " << encrypting(0) << ", the victim with " << encrypting(row.victim);
}

INSTANTIATE_TEST_SUITE_P(Rows, MeetingChallengeOverwriteTest,
                         ::testing::Values(Overwrite{"ANewcomersOnce", 3, true, 1},
                                           Overwrite{"AFollowersAtAFullKey", 1, false, 1},
                                           Overwrite{"ANewcomersOnceSeenOnlyReadBack", 3, true, 1,
                                                     true}),
                         [](auto const& info) { return std::string(info.param.name); });

// The seat overwrites the newcomer's challenge as the leader reads it for
// the newcomer's box, and then each fresh one the newcomer posts, up to
// `times` writes in all: the newcomer is keyed within the bound, not at the
// periodic full key.
class MeetingChallengeRenewalTest : public MeetingChallengeTest,
                                    public ::testing::WithParamInterface<int> {};

TEST_P(MeetingChallengeRenewalTest, TheNewcomerIsKeyedWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::uint32_t const held = encrypting(0);
  PostOverwriter overwrite_a_post(*this, 3, GetParam());
  hub.host.BeforeNextRead(overwrite_a_post.challenge, [&] { overwrite_a_post(); });
  enter(3);
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] {
                       overwrite_a_post();
                       std::uint32_t const g = encrypting(0);
                       return g > held && encrypting(1) == g && encrypting(2) == g &&
                              encrypting(3) == g;
                     }))
      << "rewrites left " << overwrite_a_post.left << "; p0 encrypts with " << encrypting(0)
      << ", the newcomer with " << encrypting(3);
  EXPECT_LT(overwrite_a_post.left, GetParam()) << "the seat overwrote nothing";
}

// The seat overwrites a keyed follower's challenge each time the follower
// posts a fresh one, `times` writes in all, and stops; then p2 leaves. The
// follower is keyed with the full key made for the leave within the bound,
// whatever copy of its challenge the store was left with.
class MeetingChallengeFollowerRenewalTest : public MeetingChallengeTest,
                                            public ::testing::WithParamInterface<int> {};

TEST_P(MeetingChallengeFollowerRenewalTest, AFollowerIsKeyedAtTheNextFullKeyWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::uint32_t const held = encrypting(0);
  PostOverwriter overwrite_a_post(*this, 1, GetParam());
  // The follower's posts, each answered, until the seat stops or the
  // follower posts no more.
  within(std::chrono::seconds(10), [&] {
    overwrite_a_post();
    return overwrite_a_post.left == 0;
  });
  EXPECT_TRUE(p2LeavesAndP1FollowsAFullKeyPast(held))
      << "rewrites left " << overwrite_a_post.left << "; p0 encrypts with " << encrypting(0)
      << ", the follower with " << encrypting(1);
}

std::string timesName(::testing::TestParamInfo<int> const& info) {
  return std::to_string(info.param) + "Times";
}

INSTANTIATE_TEST_SUITE_P(Rewrites, MeetingChallengeRenewalTest, ::testing::Values(1, 3, 6),
                         timesName);
INSTANTIATE_TEST_SUITE_P(Rewrites, MeetingChallengeFollowerRenewalTest,
                         ::testing::Values(1, 3, 4, 6), timesName);

// A seat overwrites each of the follower's challenge posts `GetParam()`
// times, so that the leader boxes it again and again, each box sealed with
// a challenge the follower never posted or has renewed since; the board
// keeps every box. Then p2 leaves and the follower's host loses the box of
// the new key: the follower reads the leader's boxes back from the board.
// Each old box it judges there is refused, and no more: the refusals cost
// nothing outside, no telemetry event and no fresh challenge, whatever the
// board holds.
class MeetingReadBackRefusalTest : public MeetingChallengeTest,
                                   public ::testing::WithParamInterface<int> {
 protected:
  // The challenge failures the follower's telemetry posted so far; the
  // hosts settle first, so that every event queued has been posted.
  std::size_t challengeFailuresOfTheFollower() {
    EXPECT_TRUE(hub.Settle());
    auto const events = hub.server.Events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto const& e) {
      return e.has_mk_challenge_failure() &&
             e.mk_challenge_failure().meeting_userid().id() == hub[1].me.meeting_user_id.toString();
    }));
  }
};

TEST_P(MeetingReadBackRefusalTest, OldBoxesReadBackCostNothingOutside) {
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::uint32_t const held = encrypting(0);
  std::string const challenge = MeetingKeyChallenger::mvkey(hub[1].me);
  hub[1].app.KeepWrites(challenge);
  PostOverwriter overwrite_a_post(*this, 1, GetParam());
  within(std::chrono::seconds(10), [&] {
    overwrite_a_post();
    return overwrite_a_post.left == 0;
  });
  // The follower's answers to the last overwrites and refusals may wait
  // for its repost budget, one span: all are in the store before the box
  // is lost, and the leader has boxed them.
  within(std::chrono::seconds(30), [] { return false; });
  auto const own = hub[1].app.KeptWrites(challenge);
  ASSERT_FALSE(own.empty());
  ASSERT_EQ(hub.host.Value(challenge), own.back());
  std::size_t const events_before = challengeFailuresOfTheFollower();
  std::size_t const posts_before = hub[1].app.WrittenKeys().size();
  hub[1].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
  ASSERT_TRUE(p2LeavesAndP1FollowsAFullKeyPast(held))
      << "p0 encrypts with " << encrypting(0) << ", the follower with " << encrypting(1);
  EXPECT_EQ(challengeFailuresOfTheFollower(), events_before);
  auto const written = hub[1].app.WrittenKeys();
  EXPECT_EQ(std::count(written.begin() + static_cast<std::ptrdiff_t>(posts_before), written.end(),
                       challenge),
            0);
}

INSTANTIATE_TEST_SUITE_P(Rewrites, MeetingReadBackRefusalTest, ::testing::Values(1, 3, 6),
                         timesName);

// p1 is removed while its own meeting runs on, more than the leader's
// window for boxing again after its latest box to p1: each list p1 verifies
// names a key it has no seed of, and p1 reads the leader's boxes back each
// time. The seat then overwrites p1's challenge twice, so that p1's one box
// carries neither challenge p1 keeps, and, in some rows, carries that box to
// p1 again, where it lies on the board as the leader's newest. Nobody boxes
// p1 again whatever it posts: p1 posts one fresh challenge for that box at
// its first refusal, and no more however often it is read back or
// delivered.
struct Reread {
  const char* name;
  // How many times the seat carries p1's box to it again, 20 s apart.
  int carries;
  // p1's host loses each of those deliveries: the box is only on the board.
  bool delivery_lost;
};

class MeetingReadBackOutsideTheWindowTest : public MeetingChallengeTest,
                                            public ::testing::WithParamInterface<Reread> {
 protected:
  std::size_t rereadsOf(std::size_t i) {
    return testing::LoggedMessages(hub[i].user.logger, "Meeting", "OnListedGenerationWithoutSeed")
        .size();
  }
  // The generations participant i read its boxes back for since its
  // `since`th reading.
  std::set<std::string> rereadGenerationsOf(std::size_t i, std::size_t since) {
    auto const lines =
        testing::LoggedMessages(hub[i].user.logger, "Meeting", "OnListedGenerationWithoutSeed");
    return {lines.begin() + static_cast<std::ptrdiff_t>(since), lines.end()};
  }
};

TEST_P(MeetingReadBackOutsideTheWindowTest, AReadBackBoxNobodyBoxesAgainCostsNoFreshChallenge) {
  Reread const& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::uint32_t const held = encrypting(0);
  for (std::size_t i : {0u, 2u}) {
    hub[i].Adapter().OnParticipantLeave(hub[1].me, ParticipantLeftReason_Removed);
  }
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    std::uint32_t const g = encrypting(0);
    return getBaseFullGeneration(g) > getBaseFullGeneration(held) && encrypting(2) == g;
  }));
  within(std::chrono::seconds(40), [] { return false; });
  PostOverwriter overwrite_a_post(*this, 1, 2);
  within(std::chrono::seconds(30), [&] {
    overwrite_a_post();
    return false;
  });
  ASSERT_EQ(overwrite_a_post.left, 0);
  std::size_t const fresh_before = freshChallengesOf(1);
  std::size_t const listed_before = freshChallengesOf(1, true);
  std::size_t const rereads_before = rereadsOf(1);
  for (int carry = 0; carry < row.carries; ++carry) {
    if (row.delivery_lost) hub[1].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
    ASSERT_EQ(mallory.ReplaySeedBoxesTo(hub[1].me, 1), 1u);
    within(std::chrono::seconds(20), [] { return false; });
  }
  within(std::chrono::seconds(200), [] { return false; });
  ASSERT_GE(rereadsOf(1) - rereads_before, 3u) << "p1 read its boxes back too seldom";
  // Each list still names p1 keyed as far as p1 can tell: a key it was never
  // boxed asks a few times of its own, however often it is read back.
  std::size_t const for_listed_keys = freshChallengesOf(1, true) - listed_before;
  EXPECT_LE(freshChallengesOf(1) - fresh_before - for_listed_keys, 1u)
      << "over " << rereadsOf(1) - rereads_before << " readings back";
  EXPECT_LE(for_listed_keys, 3 * rereadGenerationsOf(1, rereads_before).size())
      << "over " << rereadsOf(1) - rereads_before << " readings back";
}

INSTANTIATE_TEST_SUITE_P(Rewrites, MeetingReadBackOutsideTheWindowTest,
                         ::testing::Values(Reread{"OnlyReadBack", 0, false},
                                           Reread{"CarriedAgainOnlyOnTheBoard", 5, true},
                                           Reread{"CarriedAgainAndDelivered", 5, false}),
                         [](auto const& info) { return std::string(info.param.name); });

// The seat overwrites the newcomer's challenge as the leader reads it for
// the newcomer's box, and the store loses every challenge the newcomer
// writes from then on, so the leader never boxes it again. Each list names
// the newcomer keyed, so it reads its box back at each one: the box costs
// fresh challenges while the leader may box it again, none after.
TEST_F(MeetingChallengeTest, ABoxRefusedAndReadBackAgainAndAgainCostsFreshChallengesInItsWindow) {
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::string const challenge = MeetingKeyChallenger::mvkey(hub[3].me);
  hub.host.BeforeNextRead(challenge, [this, challenge] {
    hub[3].app.LoseEchoes(challenge);
    overwriteChallengeOf(3);
    for (int i = 0; i < 100; ++i) {
      hub.host.InjectFault(challenge, testing::FakeMeetingApp::WriteFault::kLoseWrite);
    }
  });
  enter(3);
  within(std::chrono::seconds(40), [] { return false; });
  std::size_t const in_the_window = freshChallengesOf(3);
  EXPECT_GE(in_the_window, 1u);
  within(std::chrono::seconds(160), [] { return false; });
  EXPECT_GE(testing::LoggedMessages(hub[3].user.logger, "Meeting", "OnListedGenerationWithoutSeed")
                .size(),
            10u)
      << "the newcomer read its box back too seldom";
  EXPECT_EQ(freshChallengesOf(3), in_the_window);
}

// The seat overwrites the newcomer's challenge as the leader reads it for
// the newcomer's box, and the newcomer's host loses the overwrite's notice;
// the newcomer refuses the box and posts a fresh challenge that never
// reaches the leader. Each list names a key the
// newcomer lacks, so it reads its box back: while the leader may still box
// it again, a refusal there asks again, and the newcomer is keyed within
// the bound.
struct LostAsk {
  const char* name;
  // The store loses the fresh challenge's write; otherwise the leader's
  // host loses the notices of the overwrite and of the fresh challenge.
  bool write_lost;
};

class MeetingLostAskTest : public MeetingChallengeTest,
                           public ::testing::WithParamInterface<LostAsk> {};

TEST_P(MeetingLostAskTest, TheNewcomerAsksAgainAndIsKeyedWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::uint32_t const held = encrypting(0);
  std::string const challenge = MeetingKeyChallenger::mvkey(hub[3].me);
  hub.host.BeforeNextRead(challenge, [this, challenge] {
    // Only the refused box shows the newcomer its challenge was not boxed.
    hub[3].app.LoseEchoes(challenge);
    if (!GetParam().write_lost) hub[0].app.LoseEchoes(challenge, 2);
    overwriteChallengeOf(3);
    if (GetParam().write_lost) {
      hub.host.InjectFault(challenge, testing::FakeMeetingApp::WriteFault::kLoseWrite);
    }
  });
  enter(3);
  EXPECT_TRUE(everyoneOnOneKeyPast(held))
      << "p0 encrypts with " << encrypting(0) << ", the newcomer with " << encrypting(3)
      << " after " << freshChallengesOf(3) << " fresh challenges";
}

INSTANTIATE_TEST_SUITE_P(Losses, MeetingLostAskTest,
                         ::testing::Values(LostAsk{"TheStoreLosesTheFreshChallenge", true},
                                           LostAsk{"TheLeadersHostLosesItsNotice", false}),
                         [](auto const& info) { return std::string(info.param.name); });

// The seat overwrites the newcomer's challenge as the leader reads it for
// the newcomer's box, and the newcomer's host loses the overwrite's notice
// and holds every box to it back for `GetParam()` seconds, past the
// leader's window for boxing again: the lists still name the newcomer's
// key, and the box read back from the board asks in time.
class MeetingHeldBoxTest : public MeetingChallengeTest,
                           public ::testing::WithParamInterface<int> {};

TEST_P(MeetingHeldBoxTest, TheNewcomerIsKeyedWithinTheBoundFromTheBoard) {
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::uint32_t const held = encrypting(0);
  std::string const challenge = MeetingKeyChallenger::mvkey(hub[3].me);
  hub.host.BeforeNextRead(challenge, [this, challenge] {
    hub[3].app.LoseEchoes(challenge);
    overwriteChallengeOf(3);
  });
  hub[3].app.HoldPosts(kBulletinBoardCategoryMeetingSeed);
  enter(3);
  bool const keyed = everyoneOnOneKeyPast(held);
  within(std::chrono::seconds(GetParam()), [] { return false; });
  hub[3].app.ReleasePosts(kBulletinBoardCategoryMeetingSeed);
  EXPECT_GE(freshChallengesOf(3), 1u) << "the newcomer refused no box";
  EXPECT_TRUE(keyed) << "p0 encrypts with " << encrypting(0) << ", the newcomer with "
                     << encrypting(3) << " after " << freshChallengesOf(3) << " fresh challenges";
}

INSTANTIATE_TEST_SUITE_P(Delays, MeetingHeldBoxTest, ::testing::Values(31, 60),
                         [](auto const& info) { return std::to_string(info.param) + "Seconds"; });

// p1 leaves and the leader boxes p2 the full key made for it under p2's
// challenge; p2's host holds that box and every change of "hb" back, and
// reads "hb" as it was, past the leader's window after the box. Meanwhile
// the seat overwrites p2's challenge twice, each answered with a fresh one
// whose notice the leader's host loses: p2 keeps only challenges newer than
// the box's. Once its host catches up, p2 refuses the box sealed under its
// older challenge and posts a fresh one: the leader boxes it the key in use
// again, and p2 is keyed within the bound, not left on the departed's key.
// In some rows the seat, before p2's host catches up, writes p2's
// challenge over a few times more, the leader hearing each and p2's host
// none: the boxes again it provokes are its own, and p2's refusal, once
// the seat has stopped, is still boxed again within the bound.
struct SeatRewrites {
  const char* name;
  int writes;
  // The meeting's time after each write.
  std::chrono::seconds apart{0};
  friend std::ostream& operator<<(std::ostream& os, SeatRewrites const& row) {
    return os << row.name;
  }
};

class MeetingLateReboxTest : public MeetingChallengeTest,
                             public ::testing::WithParamInterface<SeatRewrites> {};

TEST_P(MeetingLateReboxTest, ABoxRefusedPastTheWindowForAnOlderChallengeIsBoxedAgain) {
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::uint32_t const held = encrypting(0);
  std::string const challenge = MeetingKeyChallenger::mvkey(hub[2].me);
  hub[2].app.HoldEchoes(kMeetingValueHeartbeatKey);
  hub[2].app.LagReads(kMeetingValueHeartbeatKey);
  ASSERT_NO_FATAL_FAILURE(p1LeavesWhileP2sHostHoldsItsBoxes(held));
  hub[0].app.LoseEchoesUntilStopped(challenge);
  PostOverwriter overwrite_a_post(*this, 2, 2);
  within(std::chrono::seconds(40), [&] {
    overwrite_a_post();
    return false;
  });
  ASSERT_EQ(overwrite_a_post.left, 0);
  hub[0].app.StopLosingEchoes(challenge);
  hub[2].app.LoseEchoesUntilStopped(challenge);
  for (int write = 0; write < GetParam().writes; ++write) {
    mallory.Store(challenge,
                  testing::MeetingHub::Versioned(
                      1, std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(0x60 + write))));
    within(GetParam().apart, [] { return false; });
  }
  hub[2].app.StopLosingEchoes(challenge);
  hub[2].app.CatchUpReads(kMeetingValueHeartbeatKey);
  hub[2].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  hub[2].app.ReleasePosts(kBulletinBoardCategoryMeetingSeed);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return encrypting(2) == encrypting(0); }))
      << "p0 encrypts with " << encrypting(0) << ", p2 with " << encrypting(2) << " after "
      << freshChallengesOf(2) << " fresh challenges";
}

// p1 leaves and the leader boxes p2 the full key made for it under a copy
// of p2's challenge the seat wrote; p2's host holds the box back, loses
// every notice of p2's challenge and reads the board without the leader's
// items. The seat then spends the leader's budget for boxing p2 again with
// three writes, their boxes lost on the way to p2. Once p2's host catches
// up, p2 refuses the one box it judges and posts a fresh challenge, which
// waits for the budget; the seat writes back the copy the box was sealed
// under, or one of the copies it was boxed under again. A copy the key was
// boxed under already costs no box, and must not stand in for the one
// waiting: p2's own is boxed within the bound.
struct WriteBack {
  const char* name;
  // Whether the seat writes back the copy the full key's box was sealed
  // under, or the copy of its second write, boxed under again; or nothing.
  bool at_all;
  bool the_boxs_copy;
};

class MeetingWrittenBackChallengeTest : public MeetingChallengeTest,
                                        public ::testing::WithParamInterface<WriteBack> {};

TEST_P(MeetingWrittenBackChallengeTest, AWaitingBoxAgainOutlivesIt) {
  testing::HubLogsOnFailure logs_on_failure{hub};
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::uint32_t const held = encrypting(0);
  std::string const challenge = MeetingKeyChallenger::mvkey(hub[2].me);
  auto const seats = [](int write) {
    return testing::MeetingHub::Versioned(
        1, std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(0x60 + write)));
  };
  hub[2].app.ReadWithout(hub[0].me);
  hub[2].app.KeepWrites(challenge);
  hub[2].app.LoseEchoesUntilStopped(challenge);
  std::size_t const boxed = boxesTo(2);
  hub[2].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
  overwriteChallengeOf(2);
  ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return boxesTo(2) == boxed + 1; }));
  // p2 reads no box of the full key and asks for it: the leader hears none
  // of those asks, as p2 asks no more once it has asked a few times.
  hub[0].app.LoseEchoesUntilStopped(challenge);
  ASSERT_NO_FATAL_FAILURE(p1LeavesWhileP2sHostHoldsItsBoxes(held));
  within(std::chrono::seconds(40), [] { return false; });
  hub[0].app.StopLosingEchoes(challenge);
  ASSERT_EQ(boxesTo(2), boxed + 2);
  hub[2].app.LosePosts(kBulletinBoardCategoryMeetingSeed, 3);
  // Each write waits for its box: the leader boxes the value it reads, so
  // writes it reads together would spend one box for all of them.
  for (int write = 0; write < 3; ++write) {
    mallory.Store(challenge, seats(write));
    ASSERT_TRUE(within(std::chrono::seconds(2),
                       [&] { return boxesTo(2) == boxed + 3 + static_cast<std::size_t>(write); }))
        << boxesTo(2) - boxed - 2 << " boxes again for the seat's writes";
  }
  std::size_t const posted_before = hub[2].app.KeptWrites(challenge).size();
  std::size_t answered = posted_before;
  hub[2].app.ReleasePosts(kBulletinBoardCategoryMeetingSeed);
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] {
                       auto const own = hub[2].app.KeptWrites(challenge);
                       if (own.size() > answered && hub.host.Value(challenge) == own.back()) {
                         answered = own.size();
                         if (!GetParam().at_all) return encrypting(2) == encrypting(0);
                         if (GetParam().the_boxs_copy) {
                           overwriteChallengeOf(2);
                         } else {
                           mallory.Store(challenge, seats(1));
                         }
                       }
                       return encrypting(2) == encrypting(0);
                     }))
      << "p0 encrypts with " << encrypting(0) << ", p2 with " << encrypting(2) << " after "
      << answered - posted_before << " posts of its own, " << boxesTo(2) - boxed - 5
      << " boxes to it since";
  EXPECT_GT(answered, posted_before) << "p2 posted no fresh challenge";
}

INSTANTIATE_TEST_SUITE_P(Copies, MeetingWrittenBackChallengeTest,
                         ::testing::Values(WriteBack{"None", false, false},
                                           WriteBack{"TheBoxsCopy", true, true},
                                           WriteBack{"ACopyBoxedAgain", true, false}),
                         [](auto const& info) { return std::string(info.param.name); });

// None; a burst inside the leader's window; one write past it.
INSTANTIATE_TEST_SUITE_P(SeatWrites, MeetingLateReboxTest,
                         ::testing::Values(SeatRewrites{"None", 0},
                                           SeatRewrites{"SixInABurst", 6, std::chrono::seconds(5)},
                                           SeatRewrites{"OnePastTheWindow", 1,
                                                        std::chrono::seconds(35)}),
                         [](auto const& info) { return std::string(info.param.name); });

// p1 leaves and the leader boxes p2 the full key made for it; p2's host
// holds every box to it back and its board reads leave the leader's items
// out, while every list reaches it. The seat then writes p2's challenge
// over five times, 31 s apart, p2's host losing each notice; then, the
// leader's host losing theirs, it overwrites p2's challenge twice more,
// each answered by p2, which so keeps only challenges newer than any box's.
// 31 s later p2's host catches up: p2 refuses every box and posts a fresh
// challenge. The seat's spaced writes must not have spent what boxing p2
// again takes: the leader boxes it under that challenge, and p2 takes the
// box, within the bound rather than at the next periodic full key. (Its
// lists named a key it lacked for longer than a follower waits before it
// gives up on the meeting's heartbeats; that is not judged here.)
struct RefusedBox {
  const char* name;
  // p3's box as it joins, or p1's of the full key that removes p2.
  bool at_a_join;
  // How many of the leader's boxes to the recipient in a row.
  int refusals;
};

void PrintTo(RefusedBox const& row, std::ostream* os) { *os << row.name; }

// The board refuses the leader's boxes to one recipient: the lists it
// verifies name it keyed under a key it was never boxed. It is keyed well
// before the periodic full key all the same, in either scheme.
class MeetingRefusedBoxTest : public MeetingChallengeTest,
                              public ::testing::WithParamInterface<std::tuple<RefusedBox, bool>> {
 protected:
  MeetingRefusedBoxTest() { ratchet = std::get<1>(GetParam()); }
};

TEST_P(MeetingRefusedBoxTest, TheRecipientIsKeyedWithinABound) {
  RefusedBox const row = std::get<0>(GetParam());
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::size_t const victim = row.at_a_join ? 3 : 1;
  std::uint32_t const held = encrypting(0);
  hub[0].app.RefuseDirectPosts(kBulletinBoardCategoryMeetingSeed, hub[victim].me, row.refusals);
  if (row.at_a_join) {
    enter(3);
    for (std::size_t i : {0u, 1u, 2u}) hub[i].Adapter().OnParticipantJoin(hub[3].me);
  } else {
    hub[2].Adapter().Leave();
    for (std::size_t i : {0u, 1u}) {
      hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
    }
  }
  std::vector<std::size_t> const members =
      row.at_a_join ? std::vector<std::size_t>{0, 1, 2, 3} : std::vector<std::size_t>{0, 1};
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return hub.ShownKeyed({0}, members) && (row.at_a_join || encrypting(0) != held);
  })) << "p0 never listed the change";
  std::size_t const boxed = boxesTo(victim);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return encrypting(victim) == encrypting(0); }))
      << "p0 encrypts with " << encrypting(0) << ", p" << victim << " with " << encrypting(victim)
      << " after " << boxesTo(victim) - boxed << " boxes to it";
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, MeetingRefusedBoxTest,
    ::testing::Combine(::testing::Values(RefusedBox{"ANewcomersAsItJoins", true, 1},
                                         RefusedBox{"ANewcomersAndItsBoxAgain", true, 2},
                                         RefusedBox{"AFollowersOfAFullKey", false, 1},
                                         RefusedBox{"AFollowersOfAFullKeyAndItsBoxAgain", false,
                                                    2}),
                       ::testing::Bool()),
    testing::CaseAndScheme<::testing::TestParamInfo<MeetingRefusedBoxTest::ParamType>>);

TEST_F(MeetingChallengeTest, ASeatsSpacedWritesLeaveTheMembersOwnRefusalBoxedAgain) {
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::uint32_t const held = encrypting(0);
  std::string const challenge = MeetingKeyChallenger::mvkey(hub[2].me);
  hub[2].app.ReadWithout(hub[0].me);
  ASSERT_NO_FATAL_FAILURE(p1LeavesWhileP2sHostHoldsItsBoxes(held));
  std::chrono::seconds const apart{31};
  hub[2].app.LoseEchoesUntilStopped(challenge);
  for (int write = 0; write < 5; ++write) {
    within(apart, [] { return false; });
    mallory.Store(challenge,
                  testing::MeetingHub::Versioned(
                      1, std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(0x60 + write))));
  }
  hub[2].app.StopLosingEchoes(challenge);
  hub[0].app.LoseEchoesUntilStopped(challenge);
  PostOverwriter overwrite_a_post(*this, 2, 2);
  within(std::chrono::seconds(10), [&] {
    overwrite_a_post();
    return overwrite_a_post.left == 0;
  });
  ASSERT_EQ(overwrite_a_post.left, 0);
  hub[0].app.StopLosingEchoes(challenge);
  within(apart, [] { return false; });
  ASSERT_NE(encrypting(2), encrypting(0)) << "p2 was keyed before its host caught up";
  std::size_t const boxed = boxesTo(2);
  std::size_t const taken = takenBoxesOf(2);
  hub[2].app.ReadInFull();
  hub[2].app.ReleasePosts(kBulletinBoardCategoryMeetingSeed);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return boxesTo(2) > boxed && takenBoxesOf(2) > taken; }))
      << boxesTo(2) - boxed << " boxes to p2 since its host caught up, " << takenBoxesOf(2) - taken
      << " taken, after " << freshChallengesOf(2) << " fresh challenges";
}

// The leader boxes a newcomer's seed with the store's copy of its
// challenge, which a seat overwrote just before the leader read it: the
// newcomer refuses the box and posts a fresh challenge, and only the leader
// boxing it again keys it before the periodic full key, whatever step of
// the civil clock falls between the sealing and the fresh challenge.
TEST_F(MeetingChallengeTest, ARefusedBoxIsBoxedAgainAcrossAStepOfTheCivilClock) {
  ASSERT_NO_FATAL_FAILURE(startKeyed());
  std::uint32_t const held = encrypting(0);
  std::string const challenge = MeetingKeyChallenger::mvkey(hub[3].me);
  hub.host.BeforeNextRead(challenge, [this, challenge] {
    overwriteChallengeOf(3);
    // Before the newcomer's fresh challenge reaches the store.
    mallory.BeforeWrite(3, challenge, [this] { hub.clock.StepCivilTime(std::chrono::hours(1)); });
  });
  enter(3);
  EXPECT_TRUE(everyoneOnOneKeyPast(held))
      << "p0 encrypts with " << encrypting(0) << ", the newcomer with " << encrypting(3);
}

// The leader boxes p1 at each periodic full key while p1 renews its
// challenge; then p1's host loses a box, and p1, its list naming a key it
// lacks, reads the leader's boxes back, the older ones sealed with
// challenges it has since renewed. Nobody's challenge was ever overwritten:
// p1 is keyed from the box read back, and no challenge failure is reported.
TEST_F(MeetingChallengeTest, OldBoxesReadBackReportNoChallengeFailure) {
  ASSERT_NO_FATAL_FAILURE(boxedAtPeriodicFullKeys());
  std::size_t const boxed = hub.host.DirectPosts().size();
  hub[1].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
  std::uint32_t const held = encrypting(0);
  EXPECT_TRUE(within(std::chrono::seconds(330),
                     [&] {
                       return encrypting(0) > held && encrypting(1) == encrypting(0) &&
                              hub.host.DirectPosts().size() > boxed;
                     }))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);

  for (std::size_t i = 0; i < 3; ++i) hub[i].user.DrainTelemetry();
  auto const events = hub.server.Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](auto const& event) { return event.has_mk_challenge_failure(); }),
            0);
}

// The seat carries every old box to p1 again, five times in five seconds:
// each is delivered as the leader's, and each refused one asks for a fresh
// challenge, but the fresh ones come a few at once and so do the leader's
// boxes again; p1 stays on the leader's key.
TEST_F(MeetingChallengeTest, OldBoxesCarriedAgainCostAFewFreshChallenges) {
  ASSERT_NO_FATAL_FAILURE(boxedAtPeriodicFullKeys());
  std::size_t const writes = challengeWritesOf(1);
  std::size_t const boxes = boxesTo(1);
  std::size_t carried = 0;
  for (int i = 0; i < 5; ++i) {
    carried += mallory.ReplaySeedBoxesTo(hub[1].me);
    within(std::chrono::seconds(1), [] { return false; });
  }
  ASSERT_GE(carried, 5u * 5u);
  // Three at once, and one more should a renewal or a periodic key fall
  // within the five seconds.
  EXPECT_LE(challengeWritesOf(1), writes + 4);
  EXPECT_LE(boxesTo(1), boxes + 4);
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return encrypting(1) == encrypting(0); }))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
}

}  // namespace
}  // namespace jexobase
