// What a departure leaves behind costs nothing: a mapping of the departed,
// carried again, is judged before any key is spent on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_info.h"
#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/lpl_state.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "support/hostile_hub_seat.h"
#include "support/meeting_hub.h"
#include "support/shown_participant_info.h"
#include "support/system_meeting_forgeries.h"

namespace jexobase {
namespace {

class RefusedMappingFixture : public ::testing::TestWithParam<ParticipantLeftReason> {
 protected:
  RefusedMappingFixture() : hub(4) {}

  void enter(std::size_t i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[i].Adapter().SetLeader(hub[0].me);
  }
  bool keyed(std::vector<std::size_t> const& hosts, std::vector<std::size_t> const& members) {
    return hub.ShownKeyed(hosts, members);
  }
  // Whether host i's list names participant `who` gone, as `reason` says,
  // and keyed no longer.
  bool listedGone(std::size_t i, std::size_t who) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    auto const is = [&](auto const& user) { return user.get_participant() == hub[who].me; };
    auto const& gone = GetParam() == ParticipantLeftReason_Removed ? info.kicked : info.left;
    return std::any_of(gone.begin(), gone.end(), is) &&
           std::none_of(info.keyed.begin(), info.keyed.end(), is);
  }
  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }
  bool within(std::chrono::seconds bound, std::function<bool()> const& done) {
    return hub.PumpWithClockUntil(done, bound);
  }

  // Participant i joins while the host holds the mappings carried to p0
  // and loses its key pack's echo there: its own mapping is on the board,
  // and p0 has not read it.
  void enterUnreadByTheLeader(std::size_t i) {
    hub[0].app.HoldPosts(kBulletinBoardCategoryParticipantKeyPack);
    hub[0].app.LoseKeyPackEchoes();
    enter(i);
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
      return hub[0].app.HeldPosts(kBulletinBoardCategoryParticipantKeyPack) > 0;
    }));
  }
  // p0 leads p0, p1 and p2, all keyed.
  void start() {
    for (std::size_t i = 0; i < 3; ++i) enter(i);
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return keyed({0, 1, 2}, {0, 1, 2}); }));
  }
  std::size_t countOf(std::vector<std::string> const& keys, std::string const& key) {
    return static_cast<std::size_t>(std::count(keys.begin(), keys.end(), key));
  }
  std::size_t rejectionsTo(std::size_t who) {
    auto const posts = hub.host.DirectPosts();
    return static_cast<std::size_t>(std::count_if(posts.begin(), posts.end(), [&](auto const& p) {
      return p.target == hub[who].me && p.item.category == kBulletinBoardCategoryMeetingRejection;
    }));
  }

  testing::MeetingHub hub;
};

std::string reasonName(::testing::TestParamInfo<ParticipantLeftReason> const& info) {
  return info.param == ParticipantLeftReason_Removed ? "Kick" : "Leave";
}

// Once p2 is gone from every list, the seats carry its mapping again and
// again (`carry` the copy of each round): the leader judges each copy
// before it spends a key step on it, and a copy it refused for good costs
// nothing again.
class MeetingRefusedMappingTest : public RefusedMappingFixture {
 protected:
  // p2 leaves as the row says; the host lets its posts go once it is gone
  // when `let_go`.
  void startWithP2Gone(bool let_go) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::uint32_t const held = encrypting(2);
    for (std::size_t i : {0u, 1u}) hub[i].Adapter().OnParticipantLeave(hub[2].me, GetParam());
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
      return listedGone(0, 2) && listedGone(1, 2) &&
             getBaseFullGeneration(encrypting(0)) > getBaseFullGeneration(held);
    }));
    if (let_go) hub.host.LetGoPostsOf(hub[2].me);
    mallory.Listen();
    trent.Listen();
  }
  // `count` more participants join and go one by one, as the row says, the
  // host letting the posts of each go once it is gone; `rejections` gets
  // the rejections each was sent by then.
  void goOneByOne(int count, std::map<std::size_t, std::size_t>& rejections) {
    for (int going = 0; going < count; ++going) {
      std::size_t const i = hub.Seat(testing::MeetingHub::ParticipantAt(hub.size())).index;
      enter(i);
      ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return keyed({0, 1}, {0, 1, i}); }));
      std::uint32_t const held = getBaseFullGeneration(encrypting(0));
      for (std::size_t stays : {0u, 1u}) {
        hub[stays].Adapter().OnParticipantLeave(hub[i].me, GetParam());
      }
      ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
        return listedGone(0, i) && getBaseFullGeneration(encrypting(0)) > held;
      }));
      hub.host.LetGoPostsOf(hub[i].me);
      rejections[i] = rejectionsTo(i);
    }
  }
  // The seat carries the mapping of each participant in `rejections` again.
  void carryEveryGoneMapping(std::map<std::size_t, std::size_t> const& rejections) {
    mallory.Listen();
    for (auto const& [gone, before] : rejections) {
      ASSERT_TRUE(mallory.ReplayMappingOf(hub[gone].me, true)) << "p" << gone;
    }
    ASSERT_TRUE(hub.Settle());
  }
  // Twelve copies, `apart` of the meeting's time after each.
  void carryCopies(std::function<void(int copy)> const& carry, std::chrono::seconds apart) {
    for (int copy = 0; copy < 12; ++copy) {
      carry(copy);
      within(apart, [] { return false; });
    }
  }
  void expectCopiesStepNoKey(std::function<void(int copy)> const& carry) {
    ASSERT_NO_FATAL_FAILURE(startWithP2Gone(false));
    std::uint32_t const generation = hub[0].Adapter().GetLatestMeetingKeyGeneration().get_result();
    std::size_t const steps = countOf(hub[0].app.WrittenKeys(), kMeetingValueLatestGenerationKey);
    std::size_t const rejections = rejectionsTo(2);

    carryCopies(carry, std::chrono::seconds(3));

    EXPECT_EQ(hub[0].Adapter().GetLatestMeetingKeyGeneration().get_result(), generation);
    EXPECT_EQ(countOf(hub[0].app.WrittenKeys(), kMeetingValueLatestGenerationKey), steps);
    EXPECT_LE(rejectionsTo(2), rejections + 1);
    EXPECT_TRUE(listedGone(0, 2));
  }

  testing::HostileHubSeat mallory{hub};
  // A second hostile participant, acting with the first.
  testing::HostileHubSeat trent{
      hub, {MeetingUserID{0x67, 0x01}, 667, "hw-trent", ParticipantProfile{"trent", 0}}};
};

TEST_P(MeetingRefusedMappingTest, CopiesOfARefusedMappingStepNoKey) {
  expectCopiesStepNoKey([&](int) { ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, true)); });
}

// The two seats take turns: each carries the mapping the other's copy was
// refused for, one storing the key pack again, the other not.
TEST_P(MeetingRefusedMappingTest, CopiesFromTwoSeatsInTurnStepNoKey) {
  expectCopiesStepNoKey([&](int copy) {
    testing::HostileHubSeat& seat = copy % 2 == 0 ? mallory : trent;
    ASSERT_TRUE(seat.ReplayMappingOf(hub[2].me, copy % 4 == 0));
  });
}

// The host lets p2's posts go once it is gone, as a server does, and the
// seat carries its mapping a minute apart, across the periodic full keys,
// whose board reads hold no mapping of p2: a copy carried between them is
// still refused at no cost, and none steps the key.
TEST_P(MeetingRefusedMappingTest, CopiesAcrossFullKeysOfABoardThatLetTheMappingGoStepNoKey) {
  ASSERT_NO_FATAL_FAILURE(startWithP2Gone(true));
  std::size_t const rejections = rejectionsTo(2);
  auto const latest = [&] { return hub[0].Adapter().GetLatestMeetingKeyGeneration().get_result(); };
  std::uint32_t const generation = latest();
  // A step made for a copy stays until the next full key: each copy is
  // checked a minute on, as the next is carried.
  auto const expectNoStep = [&] {
    EXPECT_EQ(latest(), getBaseFullGeneration(latest())) << "a copy stepped the key";
  };

  carryCopies(
      [&](int) {
        expectNoStep();
        ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, true));
      },
      std::chrono::seconds(60));

  expectNoStep();
  EXPECT_GT(getBaseFullGeneration(latest()), getBaseFullGeneration(generation))
      << "no periodic full key was made";
  EXPECT_LE(rejectionsTo(2), rejections + 1);
  EXPECT_TRUE(listedGone(0, 2));
}

// Participants go one by one, the host letting each one's posts go; twice,
// once five more have gone, the seat carries the mapping of every
// participant gone so far again: a refused mapping costs no rejection
// again, however many others went since.
TEST_P(MeetingRefusedMappingTest, CopiesOfEveryGoneAfterFiveMoreWentCostNoRejectionAgain) {
  ASSERT_NO_FATAL_FAILURE(startWithP2Gone(true));
  std::map<std::size_t, std::size_t> rejections{{2, rejectionsTo(2)}};
  for (int carried = 0; carried < 2; ++carried) {
    ASSERT_NO_FATAL_FAILURE(goOneByOne(5, rejections));
    ASSERT_NO_FATAL_FAILURE(carryEveryGoneMapping(rejections));
  }

  for (auto const& [gone, before] : rejections) {
    EXPECT_LE(rejectionsTo(gone), before + 1) << "p" << gone;
  }
}

// A long run: N and then 4N participants gone, the host letting each one's
// posts go, and after each the seat carrying every gone mapping again, three
// times over. The leader keeps at most one refusal per participant gone, so
// what it holds is bounded by the list's own departures: carrying adds
// nothing, and none of them costs a rejection again. The latest box it
// keeps for each recipient goes with the recipient: as many after 4N as
// after N.
TEST_P(MeetingRefusedMappingTest, RefusalsHeldOverNAndFourNDeparturesAreAtMostOnePerGone) {
  constexpr int kN = 6;
  ASSERT_NO_FATAL_FAILURE(startWithP2Gone(true));
  std::map<std::size_t, std::size_t> rejections{{2, rejectionsTo(2)}};
  auto const held = [&] { return hub[0].meeting->ListKeptCountsForTests().refused_mappings; };
  auto const boxed = [&] { return hub[0].meeting->ListKeptCountsForTests().latest_boxes; };
  std::optional<std::size_t> boxed_after_n;
  for (int going : {kN - 1, 3 * kN}) {
    ASSERT_NO_FATAL_FAILURE(goOneByOne(going, rejections));
    if (boxed_after_n) {
      EXPECT_EQ(boxed(), *boxed_after_n) << rejections.size() << " gone";
    } else {
      boxed_after_n = boxed();
    }
    ASSERT_NO_FATAL_FAILURE(carryEveryGoneMapping(rejections));
    std::size_t const after_first_carry = held();
    EXPECT_LE(after_first_carry, rejections.size());
    for (int again = 0; again < 2; ++again) {
      ASSERT_NO_FATAL_FAILURE(carryEveryGoneMapping(rejections));
      EXPECT_EQ(held(), after_first_carry) << rejections.size() << " gone";
    }
  }

  for (auto const& [gone, before] : rejections) {
    EXPECT_LE(rejectionsTo(gone), before + 1) << "p" << gone;
  }
}

// The host's reads of p0's board at the periodic full keys give part of
// it, two of every three leaving out p2's mapping, which the board keeps:
// a refusal is not given back for a mapping only a partial read left out,
// and the passes cost no rejection.
TEST_P(MeetingRefusedMappingTest, FullKeysOverPartialBoardReadsCostNoRejection) {
  ASSERT_NO_FATAL_FAILURE(startWithP2Gone(false));
  std::size_t const rejections = rejectionsTo(2);
  auto const full = [&] { return getBaseFullGeneration(encrypting(0)); };
  for (int pass = 0; pass < 4; ++pass) {
    if (pass % 3 == 0) {
      hub[0].app.ReadInFull();
    } else {
      hub[0].app.ReadWithout(hub[2].me);
    }
    std::uint32_t const before = full();
    ASSERT_TRUE(within(std::chrono::seconds(330), [&] { return full() > before; }))
        << "no periodic full key at pass " << pass;
  }
  hub[0].app.ReadInFull();

  EXPECT_EQ(rejectionsTo(2), rejections);
  EXPECT_TRUE(listedGone(0, 2));
}

// p3 is kicked and p2 goes as the row says; once a copy of p2's mapping
// was refused, p3's user comes back as more attendances, each with a key
// pack of its own, than the leader keeps refusals: each is refused, and a
// copy of p2's mapping carried after them costs no rejection again.
TEST_P(MeetingRefusedMappingTest, AKickedUsersNewAttendancesLeaveAnothersRefusalKept) {
  ASSERT_NO_FATAL_FAILURE(start());
  enter(3);
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return keyed({0, 1}, {0, 1, 3}); }));
  for (std::size_t i : {0u, 1u}) {
    hub[i].Adapter().OnParticipantLeave(hub[3].me, ParticipantLeftReason_Removed);
  }
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    auto const kicked = hub[0].Adapter().GetParticipantInfo().kicked;
    return std::any_of(kicked.begin(), kicked.end(),
                       [&](auto const& user) { return user.get_participant() == hub[3].me; });
  }));
  std::uint32_t const held = encrypting(2);
  for (std::size_t i : {0u, 1u}) hub[i].Adapter().OnParticipantLeave(hub[2].me, GetParam());
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    return listedGone(0, 2) && getBaseFullGeneration(encrypting(0)) > getBaseFullGeneration(held);
  }));
  hub.host.LetGoPostsOf(hub[2].me);
  mallory.Listen();
  ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, true));
  ASSERT_TRUE(hub.Settle());
  std::size_t const rejections = rejectionsTo(2);

  for (std::uint32_t attendance = 0; attendance <= lpl::State::kDefaultCapacity; ++attendance) {
    MeetingParticipant const again(
        MeetingUserID{0x13, 0x02, static_cast<std::uint8_t>(attendance >> 8),
                      static_cast<std::uint8_t>(attendance)},
        1000 + attendance, "hw-p3", ParticipantProfile{"p3", 0});
    auto const pack = testing::ForgeKeyPack(hub.desc, again, UserID("user-p3"), hub.clock.UTCnow(),
                                            &hub.server_key);
    hub.StoreValue(pack.key, pack.value);
    hub.Broadcast(pack.mapping);
    ASSERT_TRUE(hub.Settle()) << "attendance " << attendance;
  }
  ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, true));
  ASSERT_TRUE(hub.Settle());

  EXPECT_EQ(rejectionsTo(2), rejections);
  EXPECT_TRUE(listedGone(0, 2));
  auto const keyed_now = hub[0].Adapter().GetParticipantInfo().keyed;
  EXPECT_TRUE(std::none_of(keyed_now.begin(), keyed_now.end(), [](auto const& user) {
    return user.get_uid() == UserID("user-p3");
  })) << "an attendance of the kicked user was keyed";
}

// The lead moves to p1 and back to p0, twice, the host having let p2's
// posts go, and the seat carries p2's mapping under each lead: the first
// lead of p1 judges it once, and no copy after costs either leader a
// rejection again or moves its key on.
TEST_P(MeetingRefusedMappingTest, CopiesUnderEachLeadInTurnCostEachLeaderOneRejectionAtMost) {
  ASSERT_NO_FATAL_FAILURE(startWithP2Gone(true));
  ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, true));
  ASSERT_TRUE(hub.Settle());
  std::size_t const rejections = rejectionsTo(2);
  for (std::size_t leader : {1u, 0u, 1u, 0u}) {
    for (std::size_t i : {0u, 1u}) hub[i].Adapter().SetLeader(hub[leader].me);
    // Whatever key the take-over makes is made before the copies come.
    within(std::chrono::seconds(60), [] { return false; });
    ASSERT_TRUE(keyed({0, 1}, {0, 1})) << "under p" << leader;
    std::uint32_t const generation = encrypting(leader);
    carryCopies([&](int) { ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, true)); },
                std::chrono::seconds(3));
    EXPECT_EQ(encrypting(leader), generation) << "a copy moved p" << leader << "'s key on";
    EXPECT_TRUE(listedGone(leader, 2));
  }

  EXPECT_LE(rejectionsTo(2), rejections + 1);
}

// Once the copies were refused, p2 comes back from the same device with a
// new key pack: that mapping is judged anew, and a participant that left is
// keyed again, where a kicked one (kicks are kept by user) is not.
TEST_P(MeetingRefusedMappingTest, ARejoinAfterRefusedCopiesIsJudgedAnew) {
  expectCopiesStepNoKey([&](int) { ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, true)); });
  std::size_t const again = hub.Rejoin(2).index;
  enter(again);
  bool const rejoined = within(std::chrono::seconds(60), [&] { return keyed({0, 1}, {again}); });
  EXPECT_EQ(rejoined, GetParam() == ParticipantLeftReason_Left);
}

// The seat posts p2's mapping in p1's name, the board naming whoever the
// host says posted; then p2 goes, and the leader makes a full key. p1's own
// mapping is on the board, and a copy of another's in its name keys nobody
// and refuses nobody: p1 is keyed with the full key made for p2's going.
TEST_P(MeetingRefusedMappingTest, AnothersMappingInAStayersNameLeavesItKeyed) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::uint32_t const held = encrypting(0);
  ASSERT_TRUE(mallory.PostMappingOfAs(hub[2].me, hub[1].me));
  ASSERT_TRUE(hub.Settle());
  for (std::size_t i : {0u, 1u}) hub[i].Adapter().OnParticipantLeave(hub[2].me, GetParam());
  EXPECT_TRUE(within(std::chrono::seconds(60),
                     [&] {
                       return getBaseFullGeneration(encrypting(0)) > getBaseFullGeneration(held) &&
                              encrypting(1) == encrypting(0) && keyed({0, 1}, {0, 1});
                     }))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
  EXPECT_EQ(rejectionsTo(1), 0u);
}

// The same before the leader has read the stayer's own mapping: p3 joins
// while the host holds the mappings carried to p0 and loses its key pack's
// echo there, the seat posts p2's mapping in p3's name, and p2 goes. The full key for p2's going
// meets the copy as p3's latest item, with no pack of p3's verified yet; p3's own mapping is on the
// board beside it, and p3 is keyed, refused by nobody.
TEST_P(MeetingRefusedMappingTest, AnothersMappingInANewcomersNameBeforeItsOwnIsReadLeavesItKeyed) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::uint32_t const held = encrypting(0);
  ASSERT_NO_FATAL_FAILURE(enterUnreadByTheLeader(3));
  ASSERT_TRUE(mallory.PostMappingOfAs(hub[2].me, hub[3].me));
  ASSERT_TRUE(hub.Settle());
  for (std::size_t i : {0u, 1u, 3u}) hub[i].Adapter().OnParticipantLeave(hub[2].me, GetParam());
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    return getBaseFullGeneration(encrypting(0)) > getBaseFullGeneration(held);
  }));
  hub[0].app.ReleasePosts(kBulletinBoardCategoryParticipantKeyPack);
  EXPECT_TRUE(within(std::chrono::seconds(60),
                     [&] {
                       return encrypting(1) == encrypting(0) && encrypting(3) == encrypting(0) &&
                              keyed({0, 1, 3}, {0, 1, 3});
                     }))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1) << ", p3 with "
      << encrypting(3);
  EXPECT_EQ(rejectionsTo(3), 0u);
}

// A seat floods one name with 32 mappings that each fail as that author's
// own; then p2 goes, and p1, each going a full pass over the same board.
// The flood names one pack: each pass reads it once at most, however many
// mappings name it.
class MeetingMappingFloodTest : public RefusedMappingFixture {
 protected:
  static constexpr int kFlood = 32;

  // How many times the leader read p2's key pack, which every mapping of
  // the flood names, in each of the two passes.
  std::vector<std::size_t> judgedPerPassOfAFloodAs(MeetingParticipant const& as) {
    std::string const flooded_pack = hub.KeyPackValueKey(2);
    auto const judged = [&] { return countOf(hub[0].app.ReadKeys(), flooded_pack); };
    auto const full = [&] { return getBaseFullGeneration(encrypting(0)); };
    EXPECT_TRUE(mallory.PostDistinctMappingsOfAs(hub[2].me, as, kFlood));
    EXPECT_TRUE(hub.Settle());
    std::vector<std::size_t> per_pass;
    std::size_t before = judged();
    for (std::size_t gone : {2u, 1u}) {
      std::uint32_t const held = full();
      for (std::size_t i : {0u, 1u, 3u}) {
        if (i != gone) hub[i].Adapter().OnParticipantLeave(hub[gone].me, GetParam());
      }
      EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return full() > held; }));
      per_pass.push_back(judged() - before);
      before = judged();
    }
    return per_pass;
  }
  void expectBounded(std::vector<std::size_t> const& per_pass) {
    for (std::size_t pass = 0; pass < per_pass.size(); ++pass) {
      EXPECT_LE(per_pass[pass], 1u) << "pass " << pass;
    }
  }

  testing::HostileHubSeat mallory{hub};
};

// The flood is in the name of a newcomer whose own mapping the leader has
// not read: the passes key p3 while its own is still held from the leader,
// and nobody refuses it.
TEST_P(MeetingMappingFloodTest, InANewcomersNameBeforeItsOwnIsRead) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(enterUnreadByTheLeader(3));

  expectBounded(judgedPerPassOfAFloodAs(hub[3].me));
  auto const onTheLeadersKey = [&] {
    return encrypting(3) == encrypting(0) && keyed({0, 3}, {0, 3});
  };
  EXPECT_TRUE(within(std::chrono::seconds(60), onTheLeadersKey))
      << "the passes left p3 unkeyed: p0 encrypts with " << encrypting(0) << ", p3 with "
      << encrypting(3);

  hub[0].app.ReleasePosts(kBulletinBoardCategoryParticipantKeyPack);
  EXPECT_TRUE(within(std::chrono::seconds(60), onTheLeadersKey))
      << "p0 encrypts with " << encrypting(0) << ", p3 with " << encrypting(3);
  EXPECT_EQ(rejectionsTo(3), 0u);
}

// The seat floods the newcomer's name before it joins, and posts one more
// there once its own is on the board, held from the leader: the newcomer's
// own mapping is neither its newest nor among its oldest. The pass made for
// p2's going keys it all the same, whatever the seat posted around it.
TEST_P(MeetingMappingFloodTest, InANewcomersNameBeforeItJoinsAndAfterItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(mallory.PostDistinctMappingsOfAs(hub[2].me, hub[3].me, kFlood));
  ASSERT_TRUE(hub.Settle());
  ASSERT_NO_FATAL_FAILURE(enterUnreadByTheLeader(3));
  ASSERT_TRUE(mallory.PostMappingOfAs(hub[2].me, hub[3].me));
  ASSERT_TRUE(hub.Settle());

  std::uint32_t const held = getBaseFullGeneration(encrypting(0));
  for (std::size_t i : {0u, 1u, 3u}) hub[i].Adapter().OnParticipantLeave(hub[2].me, GetParam());
  ASSERT_TRUE(within(std::chrono::seconds(60),
                     [&] { return getBaseFullGeneration(encrypting(0)) > held; }));
  EXPECT_TRUE(within(std::chrono::seconds(60),
                     [&] {
                       return encrypting(3) == encrypting(0) && keyed({0, 3}, {0, 3});
                     }))
      << "the pass left p3 unkeyed: p0 encrypts with " << encrypting(0) << ", p3 with "
      << encrypting(3);
  EXPECT_EQ(rejectionsTo(3), 0u);
}

// The flood is in a name whose pack no pass ever verifies, the seat's own:
// every pass meets all of it again.
TEST_P(MeetingMappingFloodTest, InANameNoPackVerifies) {
  ASSERT_NO_FATAL_FAILURE(start());
  enter(3);
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return keyed({0, 3}, {0, 1, 2, 3}); }));

  expectBounded(judgedPerPassOfAFloodAs(mallory.me));

  EXPECT_TRUE(keyed({0, 3}, {0, 3}));
}

INSTANTIATE_TEST_SUITE_P(Reasons, MeetingMappingFloodTest,
                         ::testing::Values(ParticipantLeftReason_Removed,
                                           ParticipantLeftReason_Left),
                         reasonName);

INSTANTIATE_TEST_SUITE_P(Reasons, MeetingRefusedMappingTest,
                         ::testing::Values(ParticipantLeftReason_Removed,
                                           ParticipantLeftReason_Left),
                         reasonName);

}  // namespace
}  // namespace jexobase
