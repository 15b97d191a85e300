#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/meeting.pb.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"
#include "support/reference_meeting_seed_box.h"

namespace jexobase::testing {
namespace {

// Three participants, p0 leading, keyed for their first generation.
class SeedIntakeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    hub_.JoinAll();
    hub_.SetRatchetAll(GetParam());
    ASSERT_TRUE(hub_.SetLeaderOnceFollowersMapped(0));
    const uint32_t first = GetParam() ? 256 : 1;
    EXPECT_TRUE(hub_.PumpUntil([&] { return Holds(1, first) && Holds(2, first); },
                               std::chrono::seconds(60)));
  }

  bool Holds(std::size_t i, uint32_t generation) {
    return hub_[i].Adapter().GetMeetingKey(generation).is_result();
  }
  std::size_t LogCount(std::size_t i, const std::string& text) {
    std::size_t n = 0;
    for (const auto& entry : hub_[i].user.logger.entries()) {
      if (entry.line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  MeetingHub hub_{3};
};

TEST_P(SeedIntakeTest, ABoxNotMadeByTheLeaderIsRefusedByFollowerAndLeader) {
  client::MeetingSeed seed;
  seed.set_seed(std::string(32, 'x'));
  // A generation no genuine key of this row reaches: the leader may make
  // its next key meanwhile (a mapping that came late), and the box must be
  // told apart from it.
  seed.set_generation(GetParam() ? 0x9000 : 100);
  seed.set_use_immediately(true);
  const std::string plaintext = seed.SerializeAsString();
  SharedSecret stranger{};
  stranger.fill(0x77);
  const auto payload = MeetingHub::Versioned(
      1, ReferenceSealMeetingSeed(stranger, {}, {plaintext.begin(), plaintext.end()}));
  const std::string refusal =
      "failed to decrypt meeting seed. This might be expected if the seed is not from the leader "
      "as we know: ";
  for (const std::size_t to : {std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(to);
    const std::size_t before = LogCount(to, refusal);
    hub_.PostToUser(
        BulletinBoardItem(MeetingParticipant(), kBulletinBoardCategoryMeetingSeed, payload), to);
    EXPECT_TRUE(hub_.PumpUntil([&] { return LogCount(to, refusal) > before; }));
    EXPECT_FALSE(Holds(to, seed.generation()));
  }
}

// The leader's box carried to p1 again, as often as anybody likes, opens
// each time; the seed is held already, so nothing changes: p1's host is
// not told of the rotation again, nor its switch put off.
TEST_P(SeedIntakeTest, ABoxDeliveredAgainChangesNothing) {
  std::vector<BulletinBoardItem> boxes;
  for (const auto& post : hub_.host.DirectPosts()) {
    if (post.item.category == kBulletinBoardCategoryMeetingSeed && post.target == hub_[1].me) {
      boxes.push_back(post.item);
    }
  }
  ASSERT_FALSE(boxes.empty());
  // How often p1's host was told of the first generation.
  const uint32_t first = GetParam() ? 256 : 1;
  const auto rotations = [&] {
    const auto calls = hub_[1].app.log().Calls("OnKeyRotation");
    return std::count_if(calls.begin(), calls.end(), [&](const auto& call) {
      return call.template As<std::pair<uint32_t, uint64_t>>().first == first;
    });
  };
  ASSERT_TRUE(hub_.PumpWithClockUntil([&] { return rotations() > 0; }));
  const auto rotations_before = rotations();
  const std::size_t ignored_before = LogCount(1, "seed already held, ignoring the box");
  constexpr std::size_t kAgain = 5;
  for (std::size_t i = 0; i < kAgain; ++i) hub_.PostToUser(boxes.front(), 1);
  // The list's heartbeats, which the meeting's time brings, release what a
  // box queued.
  EXPECT_TRUE(hub_.PumpWithClockUntil([&] {
    return rotations() > rotations_before ||
           LogCount(1, "seed already held, ignoring the box") >= ignored_before + kAgain;
  }));
  const std::int64_t until = hub_.clock.UTCnow() + 15'000'000'000;
  hub_.PumpWithClockUntil([&] { return hub_.clock.UTCnow() >= until; });
  EXPECT_EQ(rotations(), rotations_before);
}

INSTANTIATE_TEST_SUITE_P(Ratchet, SeedIntakeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace jexobase::testing
