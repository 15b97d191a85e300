// A host holds the echo of the leader's own "mkg" back from the leader
// while a newcomer joins, carrying it to everyone else at once. The leader
// announces its step as it boxes it, its list names the step, and no
// device moves past the leader's key, so the leader is heard throughout;
// once the echo comes, or the leader's wait for it ends, everyone, the
// newcomer included, is on one key within the usual switch.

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
// Held for good: the host never passes the leader's own "mkg" on (the
// store keeps it and the others see it), so the leader's write of it never
// confirms. "mkg" is a hint nobody signs: withholding its confirmation
// keys nobody later.
constexpr int kNever = -1;
constexpr std::chrono::seconds kKeyedWithin{60};

class MeetingHeldStepEchoTest : public ::testing::TestWithParam<int>,
                                public testing::SeatedMeeting {
 protected:
  MeetingHeldStepEchoTest() : SeatedMeeting(4) {}
};

TEST_P(MeetingHeldStepEchoTest, NoDeviceMovesPastTheLeader) {
  for (std::size_t i : {0u, 1u, 2u}) enter(i);
  ASSERT_TRUE(within(std::chrono::seconds(40), [&] {
    return hub.ShownKeyed({0, 1, 2}, {0, 1, 2});
  }));
  std::uint32_t const key = encrypting(0);
  bool const never = GetParam() == kNever;
  hub[0].app.HoldEchoes(kMeetingValueLatestGenerationKey);
  enter(3);
  std::chrono::seconds const held{never ? 0 : GetParam()};
  auto const start = hub.clock.MonotonicTime();
  bool past_the_leader = false;
  EXPECT_TRUE(within(never ? kKeyedWithin : held + kUsualSwitch,
                     [&] {
                       if (!never &&
                           std::chrono::nanoseconds(hub.clock.MonotonicTime() - start) >= held) {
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
// wait, past it, and for good.
INSTANTIATE_TEST_SUITE_P(Steps, MeetingHeldStepEchoTest,
                         ::testing::Values(0, 3, 10, 15, 25, kNever), [](auto const& info) {
                           return info.param == kNever ? std::string("Never")
                                                       : std::to_string(info.param) + "Seconds";
                         });

}  // namespace
}  // namespace jexobase
