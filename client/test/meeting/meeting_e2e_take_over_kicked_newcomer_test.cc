// A kick the predecessor's list records, signed in its lead, holds in the
// new leader's lead, stored or delivered late, whoever it names: a member
// of the list taken over, or a newcomer that list never keyed, whose
// mapping the board still carries.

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
  // Whom p0's list kicks.
  std::size_t kicked;
  // Whether p1's host held back the changes of "hb" and passes the kick on
  // as the take-over reads the store, which holds the list before it again.
  bool delivered_late = false;
  friend std::ostream& operator<<(std::ostream& os, KickedOne const& row) { return os << row.name; }
};

class MeetingTakeOverKickedNewcomerTest : public ::testing::TestWithParam<KickedOne>,
                                          public MeetingHostileSeatFixture {};

// p0 leads p0 to p2. The host hands the lead to p1: p0 and p2 hear of it
// first, and p3 joins. p0 signs a list in its lead that keys the rest of p0
// to p2 and kicks the row's one, stored as p1's take-over reads the store,
// or stored before and delivered to p1 then. It holds no key of p1's lead,
// and p0 holds it.
TEST_P(MeetingTakeOverKickedNewcomerTest, ANewLeaderKeysNobodyThePredecessorKicked) {
  KickedOne const& row = GetParam();
  if (row.delivered_late) {
    ASSERT_NO_FATAL_FAILURE(startWithP1HoldingTheLists());
  } else {
    ASSERT_NO_FATAL_FAILURE(start());
  }
  for (std::size_t i : {0u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
  ASSERT_TRUE(hub.Settle());
  std::int64_t const named = hub.clock.MonotonicTime();
  enter(3, 1);
  ASSERT_TRUE(hub.Settle());
  std::vector<std::size_t> keyed;
  for (std::size_t i : {0u, 1u, 2u}) {
    if (i != row.kicked) keyed.push_back(i);
  }
  if (row.delivered_late) {
    std::vector<std::uint8_t> const last = *hub.host.Value(kMeetingValueHeartbeatKey);
    std::uint32_t const kicking = storeP0sListAfterTheStored(keyed, {row.kicked}, {}, named);
    mallory.Store(kMeetingValueHeartbeatKey, last);
    hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey,
                              [this, kicking] { passOnHeldHeartbeatsUntilTaken(1, kicking); });
  } else {
    hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this, named, keyed, kicked = row.kicked] {
      storeP0sListAfterTheStored(keyed, {kicked}, {}, named);
    });
  }
  hub[1].Adapter().SetLeader(hub[1].me);
  ASSERT_TRUE(
      within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1) && holds(0, encrypting(1)); }))
      << "p1 encrypts with " << encrypting(1);
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(holds(row.kicked, encrypting(1))) << "p1 encrypts with " << encrypting(1);
}

INSTANTIATE_TEST_SUITE_P(Kicks, MeetingTakeOverKickedNewcomerTest,
                         ::testing::Values(KickedOne{"AMember", 2}, KickedOne{"ANewcomer", 3},
                                           KickedOne{"AMemberDeliveredLate", 2, true},
                                           KickedOne{"ANewcomerDeliveredLate", 3, true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
