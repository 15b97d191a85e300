// A host may name leaders faster than the list's worker applies them: each
// naming waits for the worker's next pass, and only the last one counts.
// The new leader's take-over still takes the departures its predecessor's
// stored list records, however many namings piled up before it.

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

struct Namings {
  const char* name;
  // The leaders p1's host names in a row, p1 last.
  std::vector<std::size_t> named;
  friend std::ostream& operator<<(std::ostream& os, Namings const& row) { return os << row.name; }
};

class MeetingTakeOverNamedTwiceTest : public ::testing::TestWithParam<Namings>,
                                      public MeetingHostileSeatFixture {};

// p0 leads p0 to p2; p1's host holds back the changes of "hb". The host
// hands the lead to p1: p0 and p2 hear of it first, and p0 stores a list it
// signed in its lead that kicks p2. p1's host names the row's leaders in a
// row while p1's worker waits for its read of the store. p2 holds no key of
// p1's lead, and p0 holds it.
TEST_P(MeetingTakeOverNamedTwiceTest, ANewLeaderTakesThePredecessorsKickWhateverTheNamings) {
  ASSERT_NO_FATAL_FAILURE(startWithP1HoldingTheLists());
  for (std::size_t i : {0u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
  ASSERT_TRUE(hub.Settle());
  hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this] {
    std::int64_t const named = hub.clock.MonotonicTime();
    for (std::size_t leader : GetParam().named) hub[1].Adapter().SetLeader(hub[leader].me);
    hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this, named] {
      storeP0sListAfterTheStored({0, 1}, {2}, {}, named);
    });
  });
  ASSERT_TRUE(
      within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1) && holds(0, encrypting(1)); }))
      << "p1 encrypts with " << encrypting(1);
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(holds(2, encrypting(1))) << "p1 encrypts with " << encrypting(1);
}

INSTANTIATE_TEST_SUITE_P(Namings, MeetingTakeOverNamedTwiceTest,
                         ::testing::Values(Namings{"Once", {1}}, Namings{"AfterAnother", {2, 1}},
                                           Namings{"BackAndAgain", {1, 0, 1}}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
