#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/meeting.pb.h"
#include "core/message_version.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using ::testing::SizeIs;

constexpr std::uint32_t kFirstGeneration = 256;

// The meeting-seed items the host carried to `target`.
std::vector<BulletinBoardItem> seedsTo(testing::MeetingHub& hub, MeetingParticipant const& target) {
  std::vector<BulletinBoardItem> out;
  for (auto const& post : hub.host.DirectPosts()) {
    if (post.item.category == kBulletinBoardCategoryMeetingSeed && post.target == target) {
      out.push_back(post.item);
    }
  }
  return out;
}

// Three participants, ratchet on, p0 leads.
class MeetingEndToEndTest : public ::testing::Test {
 protected:
  MeetingEndToEndTest() {
    hub.JoinAll();
    hub.SetRatchetAll(true);
    hub.SetLeaderAll(0);
  }

  bool everyoneHas(std::uint32_t generation) {
    for (std::size_t i = 0; i < hub.size(); ++i) {
      if (!hub[i].Adapter().GetMeetingKey(generation).is_result()) return false;
    }
    return true;
  }

  testing::MeetingHub hub{3};
};

TEST_F(MeetingEndToEndTest, TheLeaderKeysEveryFollowerWithTheFirstGeneration) {
  ASSERT_TRUE(
      hub.PumpUntil([&] { return everyoneHas(kFirstGeneration); }, std::chrono::seconds(60)));

  // The leader fixed the flags and the latest generation in the store.
  auto const ff = hub.host.Value(kMeetingValueFeatureFlags);
  ASSERT_TRUE(ff.has_value());
  client::FeatureFlags flags;
  auto const ff_bytes = checkAndStripVersion(*ff);
  ASSERT_TRUE(flags.ParseFromArray(ff_bytes.data(), static_cast<int>(ff_bytes.size())));
  EXPECT_TRUE(flags.flags().at("ratchet"));
  auto const mkg = hub.host.Value(kMeetingValueLatestGenerationKey);
  ASSERT_TRUE(mkg.has_value());
  client::MeetingSeedMetadata latest;
  auto const mkg_bytes = checkAndStripVersion(*mkg);
  ASSERT_TRUE(latest.ParseFromArray(mkg_bytes.data(), static_cast<int>(mkg_bytes.size())));
  EXPECT_EQ(latest.generation(), kFirstGeneration);

  // One seed item for each follower, none for the leader.
  EXPECT_THAT(seedsTo(hub, hub[0].me), SizeIs(0));
  for (std::size_t i = 1; i < hub.size(); ++i) {
    EXPECT_THAT(seedsTo(hub, hub[i].me), SizeIs(1)) << "follower " << i;
  }

  auto const leaders = hub[0].Adapter().GetMeetingKey(kFirstGeneration);
  ASSERT_TRUE(leaders.is_result());
  EXPECT_THAT(leaders.get_result().key, SizeIs(32));
  for (std::size_t i = 1; i < hub.size(); ++i) {
    EXPECT_EQ(hub[i].Adapter().GetMeetingKey(kFirstGeneration).get_result().key,
              leaders.get_result().key)
        << "follower " << i;
  }
}

}  // namespace
}  // namespace jexobase
