#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/participant_info.h"
#include "core/protocol_constants.h"
#include "meeting/late_joiner_fixture.h"

namespace jexobase {
namespace {

// A newcomer whose key pack reaches the leader while a full key is being
// rolled out: after the leader stored the new seed and wrote "mkg", before
// its pass announced the key. The host holds the leader's "mkg" echo, so the
// pass stays in that window until the test lets it go.
class MeetingRolloutTest : public ::testing::Test, public testing::LateJoinerFixture {
 protected:
  MeetingRolloutTest() : LateJoinerFixture(true) {}

  std::size_t latestGenerationWrites(std::size_t i) {
    auto const keys = hub[i].app.WrittenKeys();
    return std::count(keys.begin(), keys.end(), kMeetingValueLatestGenerationKey);
  }
  void join(std::size_t i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[i].Adapter().SetLeader(hub[0].me);
  }
  bool keyedByLeader(std::size_t i) {
    auto const keyed = hub[0].Adapter().GetParticipantInfo().keyed;
    return std::any_of(keyed.begin(), keyed.end(),
                       [&](auto const& user) { return user.get_participant() == hub[i].me; });
  }
  // p1 joins while p0's first full key is held in its rollout; p0 has
  // answered p1's key pack (boxed a seed or started a ratchet step) before
  // the rollout goes on.
  void joinDuringFirstRollout() {
    hub[0].app.HoldEchoes(kMeetingValueLatestGenerationKey);
    join(0);
    ASSERT_TRUE(hub.PumpUntil([&] { return latestGenerationWrites(0) == 1; }));
    join(1);
    hub[0].Adapter().OnParticipantJoin(hub[1].me);
    ASSERT_TRUE(hub.PumpUntil([&] {
      return PostedTo(kBulletinBoardCategoryMeetingSeed, 1) || latestGenerationWrites(0) > 1;
    }));
    hub[0].app.ReleaseEchoes(kMeetingValueLatestGenerationKey);
  }
};

// The newcomer ends on the key the leader's list announces, and is listed
// as keyed: a ratchet step of the key still being rolled out would leave it
// on a key nobody uses, unable to step back to the announced one.
TEST_F(MeetingRolloutTest, ANewcomerDuringTheFirstRolloutGetsTheKeyBeingRolledOut) {
  joinDuringFirstRollout();
  // The list is published as the meeting's time runs.
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return Holds(1, First()) && keyedByLeader(1); }));
  EXPECT_EQ(hub[1].Adapter().GetMeetingKey(First()).get_result().key,
            hub[0].Adapter().GetMeetingKey(First()).get_result().key);
  EXPECT_TRUE(Holds(1, hub[0].Adapter().GetLatestMeetingKeyGeneration().get_result()));
}

}  // namespace
}  // namespace jexobase
