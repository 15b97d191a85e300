// The lead comes back to a device that never saw its predecessor's lists:
// p0 leads p0 to p3, the lead moves to p1 and then to p2, while p0's host
// carries none of p2's heartbeats and reads "hb" as it was in p1's lead; p3
// leaves in p2's lead, which keys the others a key p0 never hears of. As
// the lead comes back to p0, the seat has stored over "hb" a value that is
// no heartbeat, or deleted it: p0 cannot take p1's list, whose
// links p2 deleted, and goes on from its own, behind the counter and the
// key of p2's lists. p2, who led just before, still follows p0: the
// staying members end on one key of p0's that p3 never held, and nobody
// gives up following.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "support/meeting_hostile_seat_fixture.h"
#include "support/spoiled_value.h"

namespace jexobase {
namespace {

class MeetingTakeOverPastUnseenLeadTest : public ::testing::TestWithParam<testing::SpoiledValue>,
                                          public testing::MeetingHostileSeatFixture {};

TEST_P(MeetingTakeOverPastUnseenLeadTest, ThePredecessorFollowsTheLeadBackAndKeyingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  enter(3, 0);
  ASSERT_TRUE(within(testing::kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
  hub.SetLeaderAll(1);
  ASSERT_TRUE(within(testing::kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  runFor(std::chrono::seconds(10), {});

  hub[0].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
  hub[0].app.LagReads(kMeetingValueHeartbeatKey);
  hub.SetLeaderAll(2);
  ASSERT_TRUE(within(testing::kKeyedWithin, [&] { return storedHeartbeatIsOf(2); }));
  std::uint32_t const held = leave(3, {0, 1, 2});
  // The lead runs on long enough for p2's counter to pass well beyond p1's.
  runFor(std::chrono::seconds(40), {});

  mallory.Spoil(kMeetingValueHeartbeatKey, GetParam());
  hub[0].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
  hub[0].app.CatchUpReads(kMeetingValueHeartbeatKey);
  hub.SetLeaderAll(0);
  std::vector<std::size_t> const staying{0, 1, 2};
  EXPECT_TRUE(within(std::chrono::seconds(90),
                     [&] {
                       return storedHeartbeatIsOf(0) && keyed(staying, staying) &&
                              rekeyedAway(staying, held);
                     }))
      << "p3 held " << held << "; p0 encrypts with " << encrypting(0) << ", p1 with "
      << encrypting(1) << ", p2 with " << encrypting(2);
  for (std::size_t i : staying) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(Heartbeats, MeetingTakeOverPastUnseenLeadTest,
                         ::testing::ValuesIn(testing::SpoiledOrDeletedValues()),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
