// Anybody in the meeting may write a meeting value. One that this device
// does not read, of an unknown version as of the known one with bytes that
// do not parse or that nobody posted, is a refused value: it reads as none,
// as a deleted one would, and costs no read of another key, no take-over and
// no rekey for as long as it stays.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "runtime/message_version.h"
#include "support/meeting_hostile_seat_fixture.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

struct UnreadableValue {
  const char* name;
  std::vector<std::uint8_t> value;
  friend std::ostream& operator<<(std::ostream& os, UnreadableValue const& row) {
    return os << row.name;
  }
};

struct TakeOver {
  const char* name;
  // Hands the lead to a participant, running `overwrite` just before its
  // take-over reads "hb"; the participant taking over.
  std::function<std::size_t(MeetingHostileSeatFixture&, std::function<void()> const& overwrite)>
      hand_over;
  friend std::ostream& operator<<(std::ostream& os, TakeOver const& row) { return os << row.name; }
};

class MeetingTakeOverUnreadableValueTest
    : public ::testing::TestWithParam<std::tuple<TakeOver, UnreadableValue>>,
      public MeetingHostileSeatFixture {};

// A seat writes the value into "hb" once, just before the new leader's
// take-over reads it, and writes nothing more: the new lead keys p0.
TEST_P(MeetingTakeOverUnreadableValueTest, ASeatsOneWriteKeepsNoNewLeadKeyless) {
  auto const& [take_over, unreadable] = GetParam();
  std::size_t leader = 0;
  ASSERT_NO_FATAL_FAILURE(leader = take_over.hand_over(*this, [this, &unreadable] {
    mallory.Store(kMeetingValueHeartbeatKey, unreadable.value);
  }));
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] { return storedHeartbeatIsOf(leader) && holds(0, encrypting(leader)); }))
      << "p" << leader << " encrypts with " << encrypting(leader);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MeetingTakeOverUnreadableValueTest,
    ::testing::Combine(
        ::testing::Values(
            // A follower that verified p0's lists reads the store for the
            // departures of a newer one.
            TakeOver{"AFollower",
                     [](MeetingHostileSeatFixture& f, std::function<void()> const& overwrite) {
                       f.handTheLeadToP1AsP0KicksP2([](std::int64_t named) { return named; },
                                                    overwrite);
                       return std::size_t{1};
                     }},
            // A newcomer that verified no list reads the store for the
            // list it takes over.
            TakeOver{"ANewcomer",
                     [](MeetingHostileSeatFixture& f, std::function<void()> const& overwrite) {
                       f.handTheLeadToANewcomerP3AsP0KicksP2AndListsP1Left(1, overwrite);
                       return std::size_t{3};
                     }}),
        ::testing::Values(UnreadableValue{"OfAnUnknownVersion", std::vector<std::uint8_t>(8, 0xff)},
                          UnreadableValue{"ThatDoesNotParse",
                                          {VERSION_INITIAL, 0xff, 0xff, 0xff}})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

class MeetingUnreadableChallengeTest : public ::testing::TestWithParam<UnreadableValue>,
                                       public MeetingHostileSeatFixture {};

// p0 leads p0 to p2, all keyed; the leader reads every member's challenge
// in one read. A seat writes the value under p1's challenge once and goes
// quiet; p2 leaves. p0 and p1 switch to one key of a full rekey, which p2
// never held.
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
        UnreadableValue{"OfAnUnknownVersion",
                        testing::MeetingHub::Versioned(0xff, std::vector<std::uint8_t>(16, 0x5a))},
        UnreadableValue{
            "NobodyPosted",
            testing::MeetingHub::Versioned(VERSION_INITIAL, std::vector<std::uint8_t>(16, 0x5a))}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
