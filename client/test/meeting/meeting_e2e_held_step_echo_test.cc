// The leader steps the key for a newcomer on the echo of its own "mkg",
// and its list names the step only then: a host that holds that echo back
// from the leader, while carrying "mkg" to everyone else at once, holds
// the whole meeting's step back with it. No device moves past the leader's
// key meanwhile, so the leader is heard throughout, and once the echo
// comes, or the leader's write of it gives up and a full key follows,
// everyone, the newcomer included, is on one key within the usual switch.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/protocol_constants.h"
#include "meeting/seated_meeting.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

// A step's switch as the hub's hosts make it with nothing held: the
// leader's own "mkg" echo, then its list's, a host turn for each.
constexpr std::chrono::seconds kUsualSwitch{5};

class MeetingHeldStepEchoTest : public ::testing::TestWithParam<int>,
                                public testing::SeatedMeeting {
 protected:
  MeetingHeldStepEchoTest() : SeatedMeeting(4) {}
};

class MeetingHeldStepEchoNeverTest : public ::testing::Test, public testing::SeatedMeeting {
 protected:
  MeetingHeldStepEchoNeverTest() : SeatedMeeting(4) {}
};

TEST_P(MeetingHeldStepEchoTest, NoDeviceMovesPastTheLeader) {
  for (std::size_t i : {0u, 1u, 2u}) enter(i);
  ASSERT_TRUE(within(std::chrono::seconds(40), [&] {
    return hub.ShownKeyed({0, 1, 2}, {0, 1, 2});
  }));
  std::uint32_t const key = encrypting(0);
  hub[0].app.HoldEchoes(kMeetingValueLatestGenerationKey);
  enter(3);
  std::chrono::seconds const held{GetParam()};
  auto const start = hub.clock.MonotonicTime();
  bool past_the_leader = false;
  EXPECT_TRUE(within(held + kUsualSwitch,
                     [&] {
                       if (std::chrono::nanoseconds(hub.clock.MonotonicTime() - start) >= held) {
                         hub[0].app.ReleaseEchoes(kMeetingValueLatestGenerationKey);
                       }
                       std::uint32_t const leaders = encrypting(0);
                       bool together = leaders > key && hub.ShownKeyed({0, 1, 2, 3}, {0, 1, 2, 3});
                       for (std::size_t i : {1u, 2u, 3u}) {
                         past_the_leader = past_the_leader || encrypting(i) > leaders;
                         together = together && encrypting(i) == leaders;
                       }
                       return together;
                     }))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1) << ", p3 with "
      << encrypting(3);
  EXPECT_FALSE(past_the_leader);
}

// Held for no time, for a few host turns, for most of the leader's write
// wait, and past it.
INSTANTIATE_TEST_SUITE_P(Steps, MeetingHeldStepEchoTest, ::testing::Values(0, 3, 10, 15, 25),
                         [](auto const& info) { return std::to_string(info.param) + "Seconds"; });

// The host never passes the leader's own "mkg" on (the store keeps it and
// the others see it): the leader's write of it never confirms. "mkg" is a
// hint nobody signs; a host that withholds its confirmation must not stop
// the newcomer, or anybody after it, from being keyed.
TEST_F(MeetingHeldStepEchoNeverTest, TheNewcomerIsKeyedAllTheSame) {
  for (std::size_t i : {0u, 1u, 2u}) enter(i);
  ASSERT_TRUE(within(std::chrono::seconds(40), [&] {
    return hub.ShownKeyed({0, 1, 2}, {0, 1, 2});
  }));
  std::uint32_t const key = encrypting(0);
  hub[0].app.LoseEchoesUntilStopped(kMeetingValueLatestGenerationKey);
  enter(3);
  EXPECT_TRUE(within(std::chrono::seconds(60),
                     [&] {
                       std::uint32_t const leaders = encrypting(0);
                       bool together = leaders > key && hub.ShownKeyed({0, 1, 2, 3}, {0, 1, 2, 3});
                       for (std::size_t i : {1u, 2u, 3u})
                         together = together && encrypting(i) == leaders;
                       return together;
                     }))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1) << ", p3 with "
      << encrypting(3);
}

}  // namespace
}  // namespace jexobase
