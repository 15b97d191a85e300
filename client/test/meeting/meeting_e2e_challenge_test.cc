// A participant's challenge is a plain meeting value: anybody can overwrite
// it just before the leader reads it. The participant trusts its challenge
// as it wrote it, posts a fresh one when the store's copy is not its own or
// a box came without it, and the leader boxes it again: one overwrite keeps
// nobody unkeyed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "meeting/ratchet.h"
#include "support/hostile_hub_seat.h"
#include "support/meeting_hub.h"
#include "support/shown_participant_info.h"

namespace jexobase {
namespace {

// Far short of the periodic full key, which would key everybody anyway.
constexpr std::chrono::seconds kKeyedWithin{40};

struct Overwrite {
  const char* name;
  // Whose challenge the seat overwrites, just before the leader's next
  // write of "mkg": p3's as it joins, or p1's as p2 leaves.
  std::size_t victim;
  bool at_a_join;
  // How many times in a row, each before the leader's next "mkg".
  int times;
};

class MeetingChallengeOverwriteTest : public ::testing::TestWithParam<Overwrite> {
 protected:
  MeetingChallengeOverwriteTest() : hub(4) {}

  void enter(std::size_t i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[i].Adapter().SetLeader(hub[0].me);
  }
  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }
  bool within(std::chrono::seconds bound, std::function<bool()> const& done) {
    return hub.PumpWithClockUntil(
        [&] {
          mallory.Listen();
          return done();
        },
        bound);
  }
  // Overwrites the victim's challenge before each of the leader's next
  // `times` writes of "mkg".
  void overwriteBeforeMkg(std::size_t victim, int times) {
    if (times == 0) return;
    mallory.BeforeWrite(0, kMeetingValueLatestGenerationKey, [this, victim, times] {
      mallory.Store(MeetingKeyChallenger::mvkey(hub[victim].me),
                    testing::MeetingHub::Versioned(1, std::vector<std::uint8_t>(16, 0x5a)));
      overwriteBeforeMkg(victim, times - 1);
    });
  }

  testing::MeetingHub hub;
  testing::HostileHubSeat mallory{hub};
};

TEST_P(MeetingChallengeOverwriteTest, TheVictimIsKeyedWithinTheBound) {
  Overwrite const& row = GetParam();
  // The followers' mappings are on the board before p0 leads, so that its
  // first pass keys both with the first generation.
  for (std::size_t i : {1u, 2u}) enter(i);
  ASSERT_TRUE(hub.PumpUntil([&] { return hub.KeyPackPosted(1) && hub.KeyPackPosted(2); }));
  enter(0);
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    return encrypting(1) == first_generation && encrypting(2) == first_generation;
  }));
  std::vector<std::size_t> staying{0, 1};
  std::uint32_t const held = encrypting(2);
  overwriteBeforeMkg(row.victim, row.times);
  if (row.at_a_join) {
    enter(3);
    staying = {0, 1, 2, 3};
  } else {
    hub[2].Adapter().Leave();
    for (std::size_t i : {0u, 1u}) {
      hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
    }
  }
  auto const one_key = [&] {
    std::uint32_t const g = encrypting(0);
    bool const moved =
        row.at_a_join ? g > held : getBaseFullGeneration(g) > getBaseFullGeneration(held);
    return moved && std::all_of(staying.begin(), staying.end(),
                                [&](std::size_t i) { return encrypting(i) == g; });
  };
  EXPECT_TRUE(within(kKeyedWithin, one_key))
      << "p0 encrypts with " << encrypting(0) << ", the victim with " << encrypting(row.victim);
}

INSTANTIATE_TEST_SUITE_P(Rows, MeetingChallengeOverwriteTest,
                         ::testing::Values(Overwrite{"ANewcomersOnce", 3, true, 1},
                                           Overwrite{"AFollowersAtAFullKey", 1, false, 1}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
