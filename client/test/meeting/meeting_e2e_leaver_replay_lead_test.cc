#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "api/participant_info.h"
#include "core/protocol_constants.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

// p2 leaves and p0 rekeys it away; p3 joins after, under p0 or once the
// lead moved to p1 (whose chain starts with p2 already gone); then the lead
// moves to one who saw p2 keyed (p1) or to the newcomer, which knows p2 only
// as a leaver of the lists it verified. The seat carries p2's mapping
// again, with the key pack it names: whoever leads, a mapping signed for
// once is no new join, and the new leader keys p2 in no list and boxes it
// no seed.
struct NewLeader {
  const char* name;
  // Who leads when p3 joins.
  std::size_t joined_under;
  std::size_t index;
  friend std::ostream& operator<<(std::ostream& os, NewLeader const& row) { return os << row.name; }
};

class MeetingLeaverReplayAfterALeadChangeTest : public ::testing::TestWithParam<NewLeader>,
                                                public MeetingHostileSeatFixture {};

TEST_P(MeetingLeaverReplayAfterALeadChangeTest, ALeaversMappingCarriedAgainKeysNobody) {
  std::size_t const leader = GetParam().index;
  ASSERT_NO_FATAL_FAILURE(start());
  auto const lists_p2 = [&](std::size_t i) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    return std::any_of(info.keyed.begin(), info.keyed.end(),
                       [&](auto const& user) { return user.get_participant() == hub[2].me; });
  };
  auto const boxes_to_p2 = [&] {
    auto const posts = hub.host.DirectPosts();
    return std::count_if(posts.begin(), posts.end(), [&](auto const& post) {
      return post.target == hub[2].me && post.item.category == kBulletinBoardCategoryMeetingSeed;
    });
  };
  std::uint32_t const held = leave(2, {0, 1});
  ASSERT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway({0, 1}, held); }));
  std::size_t const under = GetParam().joined_under;
  if (under != 0) {
    for (std::size_t i : {0u, 1u}) hub[i].Adapter().SetLeader(hub[under].me);
    ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(under); }));
  }
  enter(3, under);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 3}, {0, 1, 3}); }));
  for (std::size_t i : {0u, 1u, 3u}) hub[i].Adapter().SetLeader(hub[leader].me);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(leader); }));
  auto const boxes_before = boxes_to_p2();

  ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, true));
  runFor(std::chrono::seconds(20), {});

  EXPECT_EQ(boxes_to_p2(), boxes_before);
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_FALSE(lists_p2(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(Lead, MeetingLeaverReplayAfterALeadChangeTest,
                         ::testing::Values(NewLeader{"ToAFollowerThatSawItKeyed", 0, 1},
                                           NewLeader{"ToANewcomerInTheLeadItLeft", 0, 3},
                                           NewLeader{"ToANewcomerOfTheNextLead", 1, 3}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
