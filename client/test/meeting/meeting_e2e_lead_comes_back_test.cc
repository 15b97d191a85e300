// A meeting over the hub whose lead goes from p0 to p1 and comes back, round
// after round: each takes over with a key of its own, boxed to the others
// before any list of its names it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "meeting/key_numbering.h"
#include "meeting/late_joiner_fixture.h"
#include "support/hub_logs_on_failure.h"

namespace jexobase {
namespace {

class MeetingLeadComesBackTest : public ::testing::TestWithParam<bool>,
                                 public testing::LateJoinerFixture {
 protected:
  MeetingLeadComesBackTest() : LateJoinerFixture(GetParam()) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartWithTwo());
    JoinLate();
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return keyedWith(Latest(0)); }));
  }

  bool keyedWith(std::uint32_t generation) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (!Holds(i, generation)) return false;
    }
    return true;
  }
  // The newest generation any participant encrypts with (ratchet) or holds
  // (legacy).
  std::uint32_t newest() {
    std::uint32_t newest = 0;
    for (std::size_t i = 0; i < 3; ++i) newest = std::max(newest, Latest(i));
    return newest;
  }
  // The lead moves to `leader`, which makes a key past every one it holds,
  // and every participant comes to hold it. A new leader switches at its
  // take-over to a key of its predecessor's it held queued, so its own key
  // is the one past every participant's, not merely past its own.
  void leadTo(std::size_t leader) {
    std::uint32_t const held = newest();
    hub.SetLeaderAll(leader);
    ASSERT_TRUE(hub.PumpWithClockUntil([&] {
      std::uint32_t const made = Latest(leader);
      return made > held && keyedWith(made);
    })) << "the lead moved to p"
        << leader;
  }

  const testing::HubLogsOnFailure logs_on_failure{hub};
};

// However many times the lead has come back, every follower takes the
// returning leader's box as it comes: none waits for a list to name its key.
TEST_P(MeetingLeadComesBackTest, EveryFollowerTakesTheReturningLeadersBoxesAsInTheFirstRound) {
  constexpr std::size_t kRounds = 4 * boxed_keys_unredeemed;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(leadTo(1));
    ASSERT_NO_FATAL_FAILURE(leadTo(0));
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(CountLogged(i, "not taking generation"), 0u) << "participant " << i;
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(RatchetOnAndOff, MeetingLeadComesBackTest, ::testing::Bool());

}  // namespace
}  // namespace jexobase
