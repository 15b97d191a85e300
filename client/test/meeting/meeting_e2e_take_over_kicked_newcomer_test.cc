// A kick the predecessor's stored list records, signed in its lead, holds
// in the new leader's lead whoever it names: a member of the list taken
// over, or a newcomer that list never keyed, whose mapping the board still
// carries.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

struct KickedOne {
  const char* name;
  // Whom p0's stored list kicks.
  std::size_t kicked;
  friend std::ostream& operator<<(std::ostream& os, KickedOne const& row) { return os << row.name; }
};

class MeetingTakeOverKickedNewcomerTest : public ::testing::TestWithParam<KickedOne>,
                                          public MeetingHostileSeatFixture {};

// p0 leads p0 to p2. The host hands the lead to p1: p0 and p2 hear of it
// first, and p3 joins. As p1's take-over reads the store, p0 stores a list
// it signed in its lead that keys p0 to p2 and kicks the row's one. It
// holds no key of p1's lead, and p0 holds it.
TEST_P(MeetingTakeOverKickedNewcomerTest, ANewLeaderKeysNobodyThePredecessorKicked) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (std::size_t i : {0u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
  ASSERT_TRUE(hub.Settle());
  std::int64_t const named = hub.clock.MonotonicTime();
  enter(3, 1);
  ASSERT_TRUE(hub.Settle());
  std::size_t const kicked = GetParam().kicked;
  hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this, named, kicked] {
    std::vector<std::size_t> keyed;
    for (std::size_t i : {0u, 1u, 2u}) {
      if (i != kicked) keyed.push_back(i);
    }
    storeP0sListAfterTheStored(keyed, {kicked}, {}, named);
  });
  hub[1].Adapter().SetLeader(hub[1].me);
  ASSERT_TRUE(
      within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1) && holds(0, encrypting(1)); }))
      << "p1 encrypts with " << encrypting(1);
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(holds(kicked, encrypting(1))) << "p1 encrypts with " << encrypting(1);
}

INSTANTIATE_TEST_SUITE_P(Kicks, MeetingTakeOverKickedNewcomerTest,
                         ::testing::Values(KickedOne{"AMember", 2}, KickedOne{"ANewcomer", 3}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
