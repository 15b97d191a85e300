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
#include "support/system_meeting_forgeries.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

// p2 leaves and p0 rekeys it away; p3 joins after, under p0 or once the
// lead moved to p1 (whose chain starts with p2 already gone); then the lead
// stays or moves to one who saw p2 keyed (p1) or to the newcomer, which
// knows p2 only as a leaver of the lists it verified. The seat carries p2's
// mapping again with the key pack it names, or the key server binds that
// pack once more (the device's request signature carries no time: a new
// hash over the same pack key) and the seat stores it and posts its
// mapping. Whoever leads, neither is a new join: the leader keys p2 in no
// list and boxes it no seed.
struct LeaverCopy {
  const char* name;
  // Who leads when p3 joins, and who leads when the copy comes.
  std::size_t joined_under;
  std::size_t leader;
  bool bound_again;
  friend std::ostream& operator<<(std::ostream& os, LeaverCopy const& row) {
    return os << row.name;
  }
};

class MeetingLeaverCopyAcrossLeadsTest : public ::testing::TestWithParam<LeaverCopy>,
                                         public MeetingHostileSeatFixture {};

TEST_P(MeetingLeaverCopyAcrossLeadsTest, ALeaversMappingCarriedAgainKeysNobody) {
  LeaverCopy const row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::uint8_t> const stored = *hub.host.Value(hub.KeyPackValueKey(2));
  std::uint32_t const held = leave(2, {0, 1});
  ASSERT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway({0, 1}, held); }));
  auto const moveLead = [&](std::vector<std::size_t> const& members, std::size_t to) {
    if (to == 0) return;
    for (std::size_t i : members) hub[i].Adapter().SetLeader(hub[to].me);
    ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(to); }));
  };
  ASSERT_NO_FATAL_FAILURE(moveLead({0, 1}, row.joined_under));
  enter(3, row.joined_under);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 3}, {0, 1, 3}); }));
  if (row.leader != row.joined_under) {
    ASSERT_NO_FATAL_FAILURE(moveLead({0, 1, 3}, row.leader));
  }
  auto const boxes_before = boxesTo(2);

  if (row.bound_again) {
    auto const pack = testing::RebindKeyPack(hub.desc, hub[2].me, UserID("user-p2"), stored,
                                             hub.clock.UTCnow(), hub.server_key);
    hub.StoreValue(pack.key, pack.value);
    hub.Broadcast(pack.mapping);
  } else {
    ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, true));
  }
  runFor(std::chrono::seconds(20), {});

  EXPECT_EQ(boxesTo(2), boxes_before);
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_FALSE(lists(i, 2)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(Copies, MeetingLeaverCopyAcrossLeadsTest,
                         ::testing::Values(LeaverCopy{"BoundAgainInTheLeadItLeft", 0, 0, true},
                                           LeaverCopy{"ToAFollowerThatSawItKeyed", 0, 1, false},
                                           LeaverCopy{"ToANewcomerInTheLeadItLeft", 0, 3, false},
                                           LeaverCopy{"ToANewcomerOfTheNextLead", 1, 3, false},
                                           LeaverCopy{"BoundAgainToANewcomerOfTheNextLead", 1, 3,
                                                      true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
