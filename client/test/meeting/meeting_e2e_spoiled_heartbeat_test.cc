// Anybody in the meeting may write "hb": a value that is no heartbeat reads
// as none wherever "hb" is read, delivered or read from the store. p0 leads
// p0 to p2; every follower keeps following and none reports an internal
// error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "support/meeting_hostile_seat_fixture.h"
#include "support/spoiled_value.h"

namespace jexobase {
namespace {

class MeetingSpoiledHeartbeatTest : public ::testing::TestWithParam<testing::SpoiledValue>,
                                    public testing::MeetingHostileSeatFixture {};

TEST_P(MeetingSpoiledHeartbeatTest, AStoredValueThatIsNoHeartbeatReadsAsNone) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Stored over each of the leader's heartbeats for a while, each delivered
  // as a change and read from the store by the followers' quiet passes.
  runFor(std::chrono::seconds(30), [&] {
    auto const value = hub.host.Value(kMeetingValueHeartbeatKey);
    if (value && storedHeartbeatIsOf(0)) {
      mallory.Store(kMeetingValueHeartbeatKey, GetParam().spoiled(*value));
    }
  });
  std::vector<std::size_t> const all{0, 1, 2};
  EXPECT_TRUE(
      within(testing::kKeyedWithin, [&] { return keyed(all, all) && storedHeartbeatIsOf(0); }));
  for (std::size_t i : all) {
    SCOPED_TRACE("participant " + std::to_string(i));
    EXPECT_FALSE(gaveUp(i));
    for (ErrorDesc const& e : hub[i].HostErrors()) {
      EXPECT_EQ(e.get_error_msg().find("internal error"), std::string::npos) << e.get_error_msg();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Heartbeats, MeetingSpoiledHeartbeatTest,
                         ::testing::ValuesIn(testing::SpoiledValues()),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
