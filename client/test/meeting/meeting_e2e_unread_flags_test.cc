// A newcomer reads "ff" before it takes the meeting's scheme. A read of it
// the host fails is the host's failure, neither a verdict on the meeting
// nor the end of it: the newcomer reads again, is keyed with everybody
// else, and the host is told of no aborted meeting.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/protocol_constants.h"
#include "meeting/ratchet.h"
#include "meeting/seated_meeting.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kKeyedWithin{40};

class MeetingUnreadFlagsTest : public ::testing::TestWithParam<int>, public testing::SeatedMeeting {
 protected:
  MeetingUnreadFlagsTest() : SeatedMeeting(4) {}

  // The host fails participant i's next `count` reads of "ff".
  void failFlagReads(std::size_t i, int count) {
    if (count == 0) return;
    hub[i].app.BeforeNextRead(kMeetingValueFeatureFlags, [this, i, count] {
      failFlagReads(i, count - 1);
      throw std::runtime_error("the host's store is unavailable");
    });
  }
};

TEST_P(MeetingUnreadFlagsTest, ANewcomerWhoseHostFailsItsReadOfTheFlagsIsKeyed) {
  for (std::size_t i : {1u, 2u}) enter(i);
  ASSERT_TRUE(hub.PumpUntil([&] { return hub.KeyPackPosted(1) && hub.KeyPackPosted(2); }));
  enter(0);
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    return encrypting(1) == first_generation && encrypting(2) == first_generation;
  }));
  std::uint32_t const held = encrypting(0);
  failFlagReads(3, GetParam());
  enter(3);
  for (std::size_t i : {0u, 1u, 2u}) hub[i].Adapter().OnParticipantJoin(hub[3].me);
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] {
                       std::uint32_t const g = encrypting(0);
                       return g > held && encrypting(1) == g && encrypting(2) == g &&
                              encrypting(3) == g;
                     }))
      << "p0 encrypts with " << encrypting(0) << ", the newcomer with " << encrypting(3);
  EXPECT_EQ(hub[3].app.log().Count("OnMeetingAborted"), 0U)
      << hub[3].app.log().Last("OnMeetingAborted")->As<std::string>();
}

INSTANTIATE_TEST_SUITE_P(FailedReads, MeetingUnreadFlagsTest, ::testing::Values(1, 3),
                         [](auto const& info) { return std::to_string(info.param) + "Reads"; });

}  // namespace
}  // namespace jexobase
