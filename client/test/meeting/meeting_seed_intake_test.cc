#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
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
    hub_.SetLeaderAll(0);
    const uint32_t first = GetParam() ? 256 : 1;
    ASSERT_TRUE(hub_.PumpUntil([&] { return Holds(1, first) && Holds(2, first); },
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
  seed.set_generation(GetParam() ? 512 : 2);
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
    ASSERT_TRUE(hub_.PumpUntil([&] { return LogCount(to, refusal) > before; }));
    EXPECT_FALSE(Holds(to, seed.generation()));
  }
}

INSTANTIATE_TEST_SUITE_P(Ratchet, SeedIntakeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace jexobase::testing
