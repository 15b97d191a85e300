// A leader's box names its generation unsigned, and its host holds the
// pairwise key that seals it. A generation boxed far ahead of every signed
// list is not taken, so it stops no full key once the lead moves on; one
// boxed within reach stops no follower from following the signed lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_left_reason.h"
#include "client/meeting.pb.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/key_numbering.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "runtime/message_version.h"
#include "support/meeting_hub.h"
#include "support/reference_meeting_seed_box.h"
#include "support/system_meeting_forgeries.h"
#include "util/sig_material_hashes.h"

namespace jexobase::testing {
namespace {

constexpr std::chrono::seconds kFollowsWithin{60};
// How long after a pass a departure's pass is due: the rekey controller's
// default timeout.
constexpr std::int64_t kRekeyTimeoutSeconds = 10;

struct Planted {
  const char* name;
  std::uint32_t generation;
  friend std::ostream& operator<<(std::ostream& os, Planted const& row) { return os << row.name; }
};

class PlantedBoxFixture {
 protected:
  PlantedBoxFixture() : hub(3) {}

  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }
  // What a host can seal p1 with the pairwise key its meeting hands it: a
  // box as the sealer's meeting makes them, of any generation and seed.
  void sealP1ABoxOf(std::uint32_t generation, std::size_t sealer = 0, char seed_byte = 'p') {
    auto const pairwise = hub[sealer].Adapter().GetPairwiseMeetingKey(hub[1].me);
    ASSERT_TRUE(pairwise.is_result());
    SharedSecret shared{};
    ASSERT_EQ(pairwise.get_result().key.size(), shared.size());
    std::copy(pairwise.get_result().key.begin(), pairwise.get_result().key.end(), shared.begin());
    client::MeetingSeed seed;
    seed.set_seed(std::string(32, seed_byte));
    seed.set_generation(generation);
    seed.set_use_immediately(true);
    std::string const plaintext = seed.SerializeAsString();
    auto const box =
        ReferenceSealMeetingSeed(shared, meetingSeedMetaHash(hub.desc, hub[sealer].me, hub[1].me),
                                 {plaintext.begin(), plaintext.end()});
    hub[sealer].app.PostToUser(BulletinBoardItem(MeetingParticipant(), kBulletinBoardCategoryMeetingSeed,
                                            MeetingHub::Versioned(1, box)),
                          hub[1].me);
  }

  // p0 leads p1 and p2, both keyed with the first generation.
  void start(bool ratchet = true) {
    std::uint32_t const first = ratchet ? first_generation : 1;
    hub.JoinAll();
    hub.SetRatchetAll(ratchet);
    // The followers' mappings are on the board before p0 leads, so that its
    // first pass keys both with the first generation.
    ASSERT_TRUE(hub.SetLeaderOnceFollowersMapped(0));
    ASSERT_TRUE(hub.PumpWithClockUntil([&] {
      return hub[0].Adapter().GetPairwiseMeetingKey(hub[1].me).is_result() &&
             encrypting(1) == first && encrypting(2) == first;
    }));
  }
  // p1's host hands it the box; its worker takes it before any later task.
  void planted(std::uint32_t generation) {
    ASSERT_NO_FATAL_FAILURE(sealP1ABoxOf(generation));
    ASSERT_TRUE(hub.PumpUntil([&] { return hub[1].app.Pending() == 0; }));
  }
  // p0 leaves: its host hands the lead to p1, the box's holder, and reports
  // p0 gone.
  void p0HandsTheLeadToP1() {
    hub[0].Adapter().Leave();
    for (std::size_t i : {1u, 2u}) {
      hub[i].Adapter().SetLeader(hub[1].me);
      hub[i].Adapter().OnParticipantLeave(hub[0].me, ParticipantLeftReason_Left);
    }
  }

  MeetingHub hub;
};

class MeetingPlantedGenerationTest : public ::testing::TestWithParam<Planted>,
                                     public PlantedBoxFixture {};

// p0 leads p1 and p2; p0's host seals p1 a box of the planted generation,
// hands the lead to p1 and reports p0 gone. p1 and p2 end on one full key
// after the first, not the planted one.
TEST_P(MeetingPlantedGenerationTest, APlantedGenerationStopsNoFullKey) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(planted(GetParam().generation));

  p0HandsTheLeadToP1();
  auto const rekeyed = [&] {
    std::uint32_t const g = encrypting(1);
    return g == encrypting(2) && getBaseFullGeneration(g) > first_generation &&
           getBaseFullGeneration(g) != getBaseFullGeneration(GetParam().generation);
  };
  // Without a full key after the planted one the new leader makes none at
  // all, however long the meeting runs: the wait ends on the key, not on the
  // meeting's time, so a host slow to keep up with the clock changes nothing.
  hub.PumpWithClockUntil(rekeyed);
  ASSERT_TRUE(rekeyed()) << "p1 encrypts with " << encrypting(1) << ", p2 with " << encrypting(2);
  EXPECT_FALSE(hub[1].Adapter().GetMeetingKey(GetParam().generation).is_result());

  // Nor one after it: p2 leaves, and p1 keys itself away from p2's key.
  std::uint32_t const shared = getBaseFullGeneration(encrypting(1));
  hub[2].Adapter().Leave();
  hub[1].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
  auto const moved_on = [&] { return getBaseFullGeneration(encrypting(1)) > shared; };
  hub.PumpWithClockUntil(moved_on);
  EXPECT_TRUE(moved_on()) << "p1 encrypts with " << encrypting(1);
}

INSTANTIATE_TEST_SUITE_P(Generations, MeetingPlantedGenerationTest,
                         ::testing::Values(Planted{"TheLastFullKey", 0xFFFFFF00},
                                           Planted{"AStepOfTheLastFullKey", 0xFFFFFF07},
                                           Planted{"TheFullKeyBeforeTheLast", 0xFFFFFE00},
                                           Planted{"AFullKeyFarAhead", 0x10000}),
                         [](auto const& info) { return std::string(info.param.name); });

// A meeting that does not ratchet numbers its keys one by one, as far as
// the keys boxed past the signed list reach. p0's host seals p1 a box of the planted generation,
// hands the lead to p1 and reports p0 gone: p1 and p2 end on a key after
// the first, and no list p1 signs names a generation taken from the box.
class MeetingPlantedLegacyGenerationTest : public ::testing::TestWithParam<Planted>,
                                           public PlantedBoxFixture {};

TEST_P(MeetingPlantedLegacyGenerationTest, APlantedGenerationStopsNoKey) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_NO_FATAL_FAILURE(planted(GetParam().generation));

  hub[1].app.KeepWrites(kMeetingValueHeartbeatKey);
  p0HandsTheLeadToP1();
  auto const rekeyed = [&] {
    std::uint32_t const g = encrypting(1);
    return g == encrypting(2) && g > 1 && g != GetParam().generation;
  };
  hub.PumpWithClockUntil(rekeyed);
  EXPECT_TRUE(rekeyed()) << "p1 encrypts with " << encrypting(1) << ", p2 with " << encrypting(2);
  for (auto const& stored : hub[1].app.KeptWrites(kMeetingValueHeartbeatKey)) {
    auto const bytes = checkAndStripVersion(stored);
    std::uint32_t const signed_generation =
        protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()))
            .data()
            .key_sequence();
    EXPECT_LT(signed_generation, 16u) << "p1 signed " << signed_generation;
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, MeetingPlantedLegacyGenerationTest,
                         ::testing::Values(Planted{"TheLastGeneration", 0xFFFFFFFF},
                                           Planted{"FarAhead", 0x10000}),
                         [](auto const& info) { return std::string(info.param.name); });

// What moves the signed list on after the box: a departure p0 keys away
// from, or p0's own, which hands the lead to p2 or to p1, the box's holder.
enum class MovesOn { kADeparture, kATakeOver, kItsHolderLeads };

struct WithinReach {
  const char* name;
  std::uint32_t generation;
  MovesOn moves_on;
  // p1's host loses the box of the key made next; the board keeps it.
  bool next_box_lost = false;
  friend std::ostream& operator<<(std::ostream& os, WithinReach const& row) {
    return os << row.name;
  }
};

class MeetingPlantedWithinReachTest : public ::testing::TestWithParam<WithinReach>,
                                      public PlantedBoxFixture {};

// p0's host seals p1 a box of a generation ahead of every list signed yet,
// then the list moves on to the next full key. p1 follows it as p0 or p2,
// whoever leads, and encrypts with the key the leader made, not the one its
// box named: the box is no list, and a list behind it is no stale one. A
// box of the leader's that p1's host lost is read from the board once a
// list names its key, whatever generation p1 was boxed before. Taking the
// lead itself, p1 numbers no key it signs from the box, steps to none of
// the box's steps on anybody's word, and p2 follows it.
TEST_P(MeetingPlantedWithinReachTest, APlantedGenerationKeepsNoFollowerFromTheSignedList) {
  WithinReach const& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(planted(row.generation));

  if (row.next_box_lost) hub[1].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
  hub[1].app.KeepWrites(kMeetingValueHeartbeatKey);
  std::size_t leader = 0;
  std::size_t follower = 1;
  if (row.moves_on == MovesOn::kADeparture) {
    hub[2].Adapter().Leave();
    for (std::size_t i : {0u, 1u}) {
      hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
    }
  } else {
    leader = row.moves_on == MovesOn::kATakeOver ? 2 : 1;
    follower = 3 - leader;
    hub[0].Adapter().Leave();
    for (std::size_t i : {1u, 2u}) {
      hub[i].Adapter().SetLeader(hub[leader].me);
      hub[i].Adapter().OnParticipantLeave(hub[0].me, ParticipantLeftReason_Left);
    }
  }
  // Well before the leader's next periodic full key, which a follower held
  // back by the box would have followed.
  std::int64_t const deadline = hub.clock.MonotonicTime() + kFollowsWithin.count() * 1'000'000'000;
  auto const followed = [&] {
    return getBaseFullGeneration(encrypting(leader)) > first_generation &&
           encrypting(follower) == encrypting(leader);
  };
  hub.PumpWithClockUntil([&] { return followed() || hub.clock.MonotonicTime() >= deadline; });
  EXPECT_TRUE(followed()) << "p" << follower << " encrypts with " << encrypting(follower) << ", p"
                          << leader << " with " << encrypting(leader);
  if (row.moves_on != MovesOn::kItsHolderLeads) return;
  // Nor does anybody's "mkg" move the holder on to a step it never made,
  // however far the box's seed is past it. p0's departure may be heard
  // after the take-over's pass and bring a full key of its own, due at
  // most the rekey timeout after it: that one is in use before the write.
  auto const runFor = [&](std::int64_t seconds) {
    std::int64_t const until = hub.clock.MonotonicTime() + seconds * 1'000'000'000;
    hub.PumpWithClockUntil([&] { return hub.clock.MonotonicTime() >= until; });
  };
  runFor(kRekeyTimeoutSeconds + 1);
  std::uint32_t const made = encrypting(1);
  hub[2].app.SetMeetingValue(kMeetingValueLatestGenerationKey, ForgeLatestGeneration(made + 3));
  runFor(5);
  EXPECT_EQ(encrypting(1), made);
  auto const lists = hub[1].app.KeptWrites(kMeetingValueHeartbeatKey);
  EXPECT_FALSE(lists.empty());
  for (auto const& stored : lists) {
    auto const bytes = checkAndStripVersion(stored);
    std::uint32_t const signed_generation =
        protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()))
            .data()
            .key_sequence();
    EXPECT_LT(getBaseFullGeneration(signed_generation), getBaseFullGeneration(row.generation))
        << "p1 signed " << signed_generation;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, MeetingPlantedWithinReachTest,
    ::testing::Values(
        WithinReach{"TheNextFullKey", first_generation + full_gen_delta, MovesOn::kADeparture},
        WithinReach{"TwoFullKeysAhead", first_generation + 2 * full_gen_delta,
                    MovesOn::kADeparture},
        WithinReach{"AStepOfThreeFullKeysAhead", first_generation + 3 * full_gen_delta + 5,
                    MovesOn::kADeparture},
        WithinReach{"AtTheEdgeOfReach", first_generation + boxed_keys_ahead* full_gen_delta,
                    MovesOn::kADeparture},
        WithinReach{"TheNextFullKeyWhoseBoxIsLost", first_generation + full_gen_delta,
                    MovesOn::kADeparture, true},
        WithinReach{"AtTheEdgeOfReachWhileTheNextBoxIsLost",
                    first_generation + boxed_keys_ahead* full_gen_delta, MovesOn::kADeparture,
                    true},
        WithinReach{"JustBeyondReach", first_generation + (boxed_keys_ahead + 1) * full_gen_delta,
                    MovesOn::kADeparture},
        // A new leader may make two full keys before its first list.
        WithinReach{"FiveFullKeysAheadThenATakeOver", first_generation + 5 * full_gen_delta,
                    MovesOn::kATakeOver},
        WithinReach{"AtTheEdgeOfReachThenATakeOver",
                    first_generation + boxed_keys_ahead* full_gen_delta, MovesOn::kATakeOver},
        WithinReach{"FiveFullKeysAheadThenItsHolderLeads", first_generation + 5 * full_gen_delta,
                    MovesOn::kItsHolderLeads},
        WithinReach{"AtTheEdgeOfReachThenItsHolderLeads",
                    first_generation + boxed_keys_ahead* full_gen_delta, MovesOn::kItsHolderLeads}),
    [](auto const& info) { return std::string(info.param.name); });

// What follows once p2 leads and has made the planted generation for real.
enum class Then { kNothing, kTheLeadersBoxAgain, kANonLeadersBox };

// How the lead moves to p2 after the box.
enum class Handover {
  kPlain,
  // p1's host loses p2's box of the generation; the board keeps it.
  kTheNextLeadersBoxLost,
  // The same, with p0, whose host sealed the box, reported gone first.
  kTheNextLeadersBoxLostOnceThePlanterLeft,
};

struct Replanted {
  const char* name;
  bool ratchet;
  std::uint32_t generation;
  Then then;
  Handover handover = Handover::kPlain;
  friend std::ostream& operator<<(std::ostream& os, Replanted const& row) {
    return os << row.name;
  }
};

class MeetingReplantedGenerationTest : public ::testing::TestWithParam<Replanted>,
                                       public PlantedBoxFixture {
 protected:
  // p1 and p2 hold the same key of `generation`.
  bool sameKey(std::uint32_t generation) {
    auto const follower = hub[1].Adapter().GetMeetingKey(generation);
    auto const leader = hub[2].Adapter().GetMeetingKey(generation);
    return follower.is_result() && leader.is_result() &&
           follower.get_result().key == leader.get_result().key;
  }
  // Pumps with the clocks until `done`, for at most `seconds` of the hosts'
  // time.
  void pumpFor(std::int64_t seconds, std::function<bool()> const& done) {
    std::int64_t const until = hub.clock.MonotonicTime() + seconds * 1'000'000'000;
    hub.PumpWithClockUntil([&] { return done() || hub.clock.MonotonicTime() >= until; });
  }
};

// p0's host seals p1 a box of a generation within reach, a seed it knows.
// The lead moves to p2, which makes that generation for real: p1 ends on
// p2's value, not the one p0's host knows, and so stays once the leader's
// box comes again; a box of another value from p0, no longer the leader,
// is refused. A seed held of the key p2's list names is p2's only once p2
// boxed it: with p2's box lost on the way, p1 reads it from the board, and
// p0, once gone, knows no key p1 uses.
TEST_P(MeetingReplantedGenerationTest, EveryFollowerEndsOnTheLeadersValueOfAPlantedGeneration) {
  Replanted const& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(row.ratchet));
  ASSERT_NO_FATAL_FAILURE(planted(row.generation));

  if (row.handover != Handover::kPlain) hub[1].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
  std::vector<std::size_t> staying{0, 1, 2};
  if (row.handover == Handover::kTheNextLeadersBoxLostOnceThePlanterLeft) {
    staying = {1, 2};
    hub[0].Adapter().Leave();
    for (std::size_t i : staying) {
      hub[i].Adapter().OnParticipantLeave(hub[0].me, ParticipantLeftReason_Left);
    }
  }
  for (std::size_t i : staying) hub[i].Adapter().SetLeader(hub[2].me);
  auto const followed = [&] {
    return sameKey(row.generation) && encrypting(1) == encrypting(2) &&
           encrypting(2) >= row.generation;
  };
  pumpFor(kFollowsWithin.count(), followed);
  ASSERT_TRUE(followed()) << "p1 encrypts with " << encrypting(1) << ", p2 with " << encrypting(2)
                          << "; the same key of " << row.generation << ": "
                          << sameKey(row.generation);

  // The rotations under way reach p1's host first.
  pumpFor(5, [] { return false; });
  std::size_t const rotations = hub[1].app.log().Count("OnKeyRotation");
  if (row.then == Then::kTheLeadersBoxAgain) {
    for (auto const& post : hub[2].app.DirectPosts()) {
      if (post.target == hub[1].me) hub[2].app.PostToUser(post.item, post.target);
    }
  } else if (row.then == Then::kANonLeadersBox) {
    ASSERT_NO_FATAL_FAILURE(sealP1ABoxOf(row.generation, 0, 'q'));
  }
  pumpFor(5, [] { return false; });
  EXPECT_TRUE(sameKey(row.generation));
  EXPECT_EQ(hub[1].app.log().Count("OnKeyRotation"), rotations) << "the key was sent again";
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, MeetingReplantedGenerationTest,
    ::testing::Values(
        Replanted{"LegacyMadeByTheNextLeader", false, 2, Then::kNothing},
        Replanted{"LegacyTheLeadersBoxAgain", false, 2, Then::kTheLeadersBoxAgain},
        Replanted{"LegacyANonLeadersBox", false, 2, Then::kANonLeadersBox},
        Replanted{"RatchetMadeByTheNextLeader", true, first_generation + full_gen_delta,
                  Then::kNothing},
        Replanted{"RatchetANonLeadersBox", true, first_generation + full_gen_delta,
                  Then::kANonLeadersBox},
        Replanted{"LegacyTheNextLeadersBoxLost", false, 2, Then::kNothing,
                  Handover::kTheNextLeadersBoxLost},
        Replanted{"LegacyTheNextLeadersBoxLostOnceThePlanterLeft", false, 2, Then::kNothing,
                  Handover::kTheNextLeadersBoxLostOnceThePlanterLeft},
        Replanted{"RatchetTheNextLeadersBoxLost", true, first_generation + full_gen_delta,
                  Then::kNothing, Handover::kTheNextLeadersBoxLost},
        Replanted{"RatchetTheNextLeadersBoxLostOnceThePlanterLeft", true,
                  first_generation + full_gen_delta, Then::kNothing,
                  Handover::kTheNextLeadersBoxLostOnceThePlanterLeft}),
    [](auto const& info) { return std::string(info.param.name); });

class MeetingPlantedBoxesTest : public ::testing::Test, public PlantedBoxFixture {};

// p0's host seals p1 boxes of the next keys, one after another, each a seed
// it knows: p1 holds a few waiting for a list, not all of them, and follows
// p0's next key all the same.
TEST_F(MeetingPlantedBoxesTest, AFollowerHoldsAFewPlantedKeysAtATime) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  std::uint32_t const planted_to = 2 + boxed_keys_outstanding;
  for (std::uint32_t g = 2; g <= planted_to; ++g) ASSERT_NO_FATAL_FAILURE(planted(g));
  auto const holds = [&](std::uint32_t g) { return hub[1].Adapter().GetMeetingKey(g).is_result(); };
  // p1's worker takes the boxes after its host handed them over.
  ASSERT_TRUE(hub.PumpUntil([&] {
    for (std::uint32_t g = 2; g < planted_to; ++g) {
      if (!holds(g)) return false;
    }
    return true;
  }));
  ASSERT_TRUE(hub.Settle());
  EXPECT_FALSE(holds(planted_to));

  hub[2].Adapter().Leave();
  for (std::size_t i : {0u, 1u}) {
    hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
  }
  auto const followed = [&] {
    auto const follower = hub[1].Adapter().GetMeetingKey(2);
    auto const leader = hub[0].Adapter().GetMeetingKey(2);
    return encrypting(0) == 2 && encrypting(1) == 2 && follower.is_result() &&
           leader.is_result() && follower.get_result().key == leader.get_result().key;
  };
  std::int64_t const until = hub.clock.MonotonicTime() + kFollowsWithin.count() * 1'000'000'000;
  hub.PumpWithClockUntil([&] { return followed() || hub.clock.MonotonicTime() >= until; });
  EXPECT_TRUE(followed()) << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
}

}  // namespace
}  // namespace jexobase::testing
