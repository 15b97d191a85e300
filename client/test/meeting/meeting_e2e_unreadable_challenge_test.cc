// A participant's challenge is a plain meeting value anybody may write. One
// that this device does not read, of an unknown version as of the known
// one with bytes nobody posted, costs the member it names its box at most:
// the leader's pass keys everybody else, and a departure still moves them
// off the departed member's key.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "runtime/message_version.h"
#include "support/meeting_hostile_seat_fixture.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using testing::MeetingHostileSeatFixture;

struct UnreadableChallenge {
  const char* name;
  std::vector<std::uint8_t> value;
  friend std::ostream& operator<<(std::ostream& os, UnreadableChallenge const& row) {
    return os << row.name;
  }
};

class MeetingUnreadableChallengeTest : public ::testing::TestWithParam<UnreadableChallenge>,
                                       public MeetingHostileSeatFixture {};

// p0 leads p0 to p2, all keyed. A seat writes the value under p1's
// challenge once and goes quiet; p2 leaves. p0 and p1 switch to one key of
// a full rekey, which p2 never held.
TEST_P(MeetingUnreadableChallengeTest, ASeatsOneWriteOfAChallengeStopsNoRekey) {
  ASSERT_NO_FATAL_FAILURE(start());
  mallory.Store(MeetingKeyChallenger::mvkey(hub[1].me), GetParam().value);
  ASSERT_TRUE(hub.Settle());
  std::uint32_t const held = leave(2, {0, 1});
  expectP0AndP1RekeyedAwayFrom(held);
}

INSTANTIATE_TEST_SUITE_P(
    Challenges, MeetingUnreadableChallengeTest,
    ::testing::Values(
        UnreadableChallenge{
            "OfAnUnknownVersion",
            testing::MeetingHub::Versioned(0xff, std::vector<std::uint8_t>(16, 0x5a))},
        UnreadableChallenge{
            "NobodyPosted",
            testing::MeetingHub::Versioned(VERSION_INITIAL, std::vector<std::uint8_t>(16, 0x5a))}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
