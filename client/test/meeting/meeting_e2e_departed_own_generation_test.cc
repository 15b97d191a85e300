// A departure heard while the leader held a full key of its own that nobody
// else held, on either key scheme: the key goes with the lead, a successor
// makes that generation again with another seed, and the lead moves back
// and forth. Nobody boxes the departed any key of it, and the departure box
// check, which tells a key by its seed, reports none.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/lead_move_fixture.h"
#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;

struct Departure {
  const char* name;
  // Whether p0 boxed its key to p1 before the departure and the lead move:
  // then p1 holds it and numbers past it.
  bool boxed_before_the_move;
  // The leaders the host names in turn once p2 is gone, p1 first.
  std::vector<std::size_t> leaders;
  friend void PrintTo(const Departure& row, std::ostream* os) { *os << row.name; }
};

// p0 leads p1 and p2, all three keyed; p1 hears none of p0's lists or
// "mkg". p0's next pass, for a departure of p3 (who never joined), makes a
// full key; the host reports p2 gone while p0 holds it, and moves the lead.
// p2's mapping stays on the board throughout.
class MeetingDepartedOwnGenerationTest
    : public testing::MeetingLeadMoveFixture,
      public ::testing::WithParamInterface<std::tuple<Departure, bool>> {
 protected:
  MeetingDepartedOwnGenerationTest() { ratchet = std::get<1>(GetParam()); }
};

TEST_P(MeetingDepartedOwnGenerationTest, TheDepartedIsBoxedNoKeyOfThatGeneration) {
  const Departure departure = std::get<0>(GetParam());
  for (std::size_t i : {0, 1}) hub[i].app.KeepWrites(kMeetingValueLatestGenerationKey);
  p1MissesP0sKeys();
  std::uint32_t own = 0;
  std::size_t boxes_to_p2 = 0;
  const auto p2GoesAndTheLeadMoves = [&] {
    own = madeBy(0).back();
    boxes_to_p2 = boxesTo(2);
    leave(2, {0, 1});
    leadTo(departure.leaders.front(), {0, 1});
  };
  // Before the box, the host answers p0's read of p1's challenge, the last
  // before the list, once it reported p2 gone and moved the lead.
  if (!departure.boxed_before_the_move) {
    hub[0].app.BeforeNextRead(MeetingKeyChallenger::mvkey(hub[1].me), p2GoesAndTheLeadMoves);
  }
  const std::uint32_t before = encrypting(0);
  for (std::size_t i : {0, 1}) {
    hub[i].Adapter().OnParticipantLeave(hub[3].me, ParticipantLeftReason_Left);
  }
  hub.clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(hub.PumpWithClockUntil(
      [&] {
        if (own == 0 && departure.boxed_before_the_move && encrypting(0) != before &&
            sameKeyOf(1, 0, encrypting(0))) {
          p2GoesAndTheLeadMoves();
        }
        return own != 0;
      },
      kKeyedWithin));
  for (std::size_t k = 0; k < departure.leaders.size(); ++k) {
    const std::size_t leader = departure.leaders[k];
    const std::size_t made = k == 0 ? 0 : madeBy(leader).size();
    if (k != 0) leadTo(leader, {0, 1});
    // Each leader keys with a key of its own lead; p1's first, on the list
    // it holds, then p0 and p1 end on it once p1 hears p0 again.
    ASSERT_TRUE(hub.PumpWithClockUntil(
        [&] {
          return madeBy(leader).size() > made &&
                 sameKey(k == 0 ? std::vector<std::size_t>{1} : std::vector<std::size_t>{0, 1},
                         leader);
        },
        kKeyedWithin))
        << "lead " << k << ": p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
    if (k == 0) p1HearsP0Again();
  }
  if (!departure.boxed_before_the_move) {
    EXPECT_NE(std::ranges::count(madeBy(1), own), 0)
        << "p1 made no key of p0's " << own << ": the same generation was never made again";
  }
  ASSERT_TRUE(hub.Settle());
  EXPECT_EQ(boxesTo(2), boxes_to_p2) << "p2 was boxed a key after its departure";
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MeetingDepartedOwnGenerationTest,
    ::testing::Combine(::testing::Values(Departure{"MovedBeforeTheBox", false, {1}},
                                         Departure{"MovedBeforeTheBoxAndBack", false, {1, 0}},
                                         Departure{
                                             "MovedBeforeTheBoxBackAndOnAgain", false, {1, 0, 1}},
                                         Departure{"MovedAfterTheBoxAndBack", true, {1, 0}}),
                       ::testing::Bool()),
    testing::CaseAndScheme<::testing::TestParamInfo<MeetingDepartedOwnGenerationTest::ParamType>>);

}  // namespace
}  // namespace jexobase
