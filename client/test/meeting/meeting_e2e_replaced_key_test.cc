// Full keys a leader made while it keyed nobody, each announced by its
// list and boxed to nobody, then replaced by a later key of the same lead,
// on either key scheme: once the lead moves on, the old leader holds none
// of them, whatever generation the successor numbers its own key with.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/lead_move_fixture.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;

struct Replaced {
  const char* name;
  // How many keys a later one replaces before anyone joins.
  int count;
  // Whether the newcomer is boxed the last key before the lead moves to it.
  bool boxed_before_the_move;
  friend void PrintTo(const Replaced& row, std::ostream* os) { *os << row.name; }
};

// p0 leads alone: its first key is announced and boxed to nobody. Each
// departure reported of one who never joined makes it a later key, again
// boxed to nobody. p1 then joins, and the lead moves to it.
class MeetingReplacedKeyTest : public testing::MeetingLeadMoveFixture,
                               public ::testing::WithParamInterface<std::tuple<Replaced, bool>> {
 protected:
  MeetingReplacedKeyTest() { ratchet = std::get<1>(GetParam()); }

  void SetUp() override {
    enter(0);
    hub[0].Adapter().SetLeader(hub[0].me);
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return encrypting(0) != 0; }, kKeyedWithin));
  }

  // p0's next key, for a departure of p3, who never joined.
  void nextKey() {
    const std::uint32_t before = encrypting(0);
    hub[0].Adapter().OnParticipantLeave(hub[3].me, ParticipantLeftReason_Left);
    hub.clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return encrypting(0) != before; }, kKeyedWithin));
  }
};

TEST_P(MeetingReplacedKeyTest, TheOldLeaderHoldsNoReplacedKeyOnceTheLeadMoves) {
  const Replaced replaced = std::get<0>(GetParam());
  hub[1].app.KeepWrites(kMeetingValueLatestGenerationKey);
  // Each key replaced, as p0 held it while it encrypted with it.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> keys;
  for (int i = 0; i < replaced.count; ++i) {
    keys.emplace_back(encrypting(0), keyOf(0, encrypting(0)));
    ASSERT_FALSE(keys.back().second.empty());
    ASSERT_NO_FATAL_FAILURE(nextKey());
  }
  ASSERT_TRUE(hub.Settle());
  enter(1);
  if (replaced.boxed_before_the_move) {
    hub[1].Adapter().SetLeader(hub[0].me);
    hub[0].Adapter().OnParticipantJoin(hub[1].me);
    ASSERT_TRUE(
        hub.PumpWithClockUntil([&] { return sameKeyOf(1, 0, encrypting(0)); }, kKeyedWithin))
        << "p1 was never boxed p0's " << encrypting(0);
    ASSERT_TRUE(hub.Settle());
  } else {
    hub[0].Adapter().OnParticipantJoin(hub[1].me);
  }
  // The lead change withdraws them under the leader lock, before the call
  // returns: nothing of p1's lead is read before it.
  leadTo(1, {0, 1});
  for (auto const& [g, key] : keys) {
    EXPECT_TRUE(keyOf(0, g) != key) << "p0 holds its replaced " << g << ", boxed to nobody";
  }
  EXPECT_TRUE(hub.PumpWithClockUntil(
      [&] {
        return !madeBy(1).empty() && sameKey({0, 1}, 1);
      },
      kKeyedWithin))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
  for (auto const& [g, key] : keys) {
    for (std::size_t i : {0, 1}) {
      EXPECT_TRUE(keyOf(i, g) != key) << "p" << i << " holds p0's replaced " << g;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, MeetingReplacedKeyTest,
    ::testing::Combine(::testing::Values(Replaced{"OneReplaced_MovedBeforeTheBox", 1, false},
                                         Replaced{"OneReplaced_MovedAfterTheBox", 1, true},
                                         Replaced{"TwoReplaced_MovedBeforeTheBox", 2, false},
                                         Replaced{"TwoReplaced_MovedAfterTheBox", 2, true}),
                       ::testing::Bool()),
    testing::CaseAndScheme<::testing::TestParamInfo<MeetingReplacedKeyTest::ParamType>>);

}  // namespace
}  // namespace jexobase
