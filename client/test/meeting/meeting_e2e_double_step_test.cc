// Two newcomers whose mappings reach the leader at once: the leader steps
// the key once for each, and every device, the newcomers included, ends on
// the second step, its host told of it with the delay the leader's step
// came with, though a host loses what announces a step or a box on the
// way, twice.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/seated_meeting.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kKeyedWithin{40};

struct LostAtADoubleStep {
  const char* name;
  // Whose host loses it, and what: the posts of a category or the
  // changes of a meeting value, twice; none for a row that loses nothing.
  std::size_t host;
  std::optional<std::string> category;
  std::optional<std::string> key;
  friend std::ostream& operator<<(std::ostream& os, LostAtADoubleStep const& row) {
    return os << row.name;
  }
};

class MeetingDoubleStepTest : public ::testing::TestWithParam<LostAtADoubleStep>,
                              public testing::SeatedMeeting {
 protected:
  MeetingDoubleStepTest() : SeatedMeeting(5) {}

  // The delay participant i's host was told the rotation of `generation`
  // with; none when it was never told.
  std::optional<std::uint64_t> toldDelay(std::size_t i, std::uint32_t generation) {
    std::optional<std::uint64_t> delay;
    for (auto const& call : hub[i].app.log().Calls("OnKeyRotation")) {
      auto const [told, ms] = call.As<std::pair<std::uint32_t, std::uint64_t>>();
      if (told == generation) delay = ms;
    }
    return delay;
  }
};

TEST_P(MeetingDoubleStepTest, EveryoneEndsOnTheSecondStepWithItsDelay) {
  for (std::size_t i : {0u, 1u, 2u}) enter(i);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return hub.ShownKeyed({0, 1, 2}, {0, 1, 2}); }));
  std::uint32_t const key = encrypting(0);
  LostAtADoubleStep const& row = GetParam();
  if (row.category) hub[row.host].app.LosePosts(*row.category, 2);
  if (row.key) hub[row.host].app.LoseEchoes(*row.key, 2);
  // The leader's host passes both mappings on at once.
  hub[0].app.HoldPosts(kBulletinBoardCategoryParticipantKeyPack);
  enter(3);
  enter(4);
  ASSERT_TRUE(hub.PumpUntil([&] { return hub.KeyPackPosted(3) && hub.KeyPackPosted(4); }));
  hub[0].app.ReleasePosts(kBulletinBoardCategoryParticipantKeyPack);
  std::vector<std::size_t> const everyone{0, 1, 2, 3, 4};
  std::uint32_t const second = key + 2;
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] {
                       if (!hub.ShownKeyed(everyone, everyone)) return false;
                       for (std::size_t i : everyone) {
                         if (encrypting(i) != second) return false;
                       }
                       return true;
                     }))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1) << ", p3 with "
      << encrypting(3) << ", p4 with " << encrypting(4);
  // What the hosts were told is handed over at their next heartbeats.
  ASSERT_TRUE(hub.Settle());
  // The leader stepped once for each newcomer.
  ASSERT_TRUE(toldDelay(0, key + 1).has_value());
  ASSERT_TRUE(toldDelay(0, second).has_value());
  for (std::size_t i : everyone) {
    EXPECT_EQ(toldDelay(i, second), toldDelay(0, second)) << "participant " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Newcomers, MeetingDoubleStepTest,
    ::testing::Values(LostAtADoubleStep{"NothingLost", 0, std::nullopt, std::nullopt},
                      LostAtADoubleStep{"AFollowersListNotices", 1, std::nullopt,
                                        kMeetingValueHeartbeatKey},
                      LostAtADoubleStep{"AFollowersLatestGenerationNotices", 1, std::nullopt,
                                        kMeetingValueLatestGenerationKey},
                      LostAtADoubleStep{"TheFirstNewcomersListNotices", 3, std::nullopt,
                                        kMeetingValueHeartbeatKey},
                      LostAtADoubleStep{"TheSecondNewcomersBox", 4,
                                        kBulletinBoardCategoryMeetingSeed, std::nullopt},
                      LostAtADoubleStep{"TheFirstNewcomersBox", 3,
                                        kBulletinBoardCategoryMeetingSeed, std::nullopt}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
