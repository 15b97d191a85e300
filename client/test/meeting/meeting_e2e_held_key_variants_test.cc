// Full keys the leader made that no list announced, on either key scheme:
// once the lead moves on, the old leader holds none of them, and everyone
// ends on the new leader's key.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/latest_generation_value.h"
#include "meeting/lead_move_fixture.h"
#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;

// How many of p0's passes fail at their read of p1's challenge, each after
// its key was made and "mkg" written, before the list could announce it;
// the lead moves to p1 while the last of them waits at that read.
struct FailedPasses {
  const char* name;
  int count;
};

// p0 leads p1 and p2, all three keyed; p2 leaves. p1 hears neither p0's
// lists nor its "mkg", so once it leads it numbers its own key from the
// list it holds: the generation of p0's first unannounced key.
class MeetingUnannouncedKeysTest
    : public testing::MeetingLeadMoveFixture,
      public ::testing::WithParamInterface<std::tuple<FailedPasses, bool>> {
 protected:
  MeetingUnannouncedKeysTest() { ratchet = std::get<1>(GetParam()); }
};

TEST_P(MeetingUnannouncedKeysTest, NobodyHoldsAKeyOfAPassThatFailedBeforeItsList) {
  const int failing = std::get<0>(GetParam()).count;
  for (std::size_t i : {0, 1}) hub[i].app.KeepWrites(kMeetingValueLatestGenerationKey);
  p1MissesP0sKeys();
  // Each key p0's failed passes made, as p0 held it at the failing read.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> unannounced;
  bool lead_moved = false;
  std::function<void()> fail = [&] {
    const std::uint32_t g = madeBy(0).back();
    unannounced.emplace_back(g, keyOf(0, g));
    if (static_cast<int>(unannounced.size()) < failing) {
      hub[0].app.BeforeNextRead(MeetingKeyChallenger::mvkey(hub[1].me), fail);
    } else {
      // The host answers the read on its own thread: it moves the lead
      // before it fails the read.
      lead_moved = true;
      leadTo(1, {0, 1});
    }
    throw std::runtime_error("the host failed the read");
  };
  hub[0].app.BeforeNextRead(MeetingKeyChallenger::mvkey(hub[1].me), fail);
  leave(2, {0, 1});
  hub.clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(hub.PumpWithClockUntil(
      [&] {
        return lead_moved && !madeBy(1).empty() && madeBy(1).front() == unannounced.front().first &&
               sameKey({1}, 1);
      },
      kKeyedWithin))
      << "p1 made no key of p0's first unannounced " << unannounced.size();
  ASSERT_TRUE(hub.Settle());
  for (auto const& [g, key] : unannounced) {
    for (std::size_t i : {0, 1}) {
      EXPECT_TRUE(keyOf(i, g) != key) << "p" << i << " holds p0's unannounced " << g;
    }
  }
  p1HearsP0Again();
}

INSTANTIATE_TEST_SUITE_P(Schemes, MeetingUnannouncedKeysTest,
                         ::testing::Combine(::testing::Values(FailedPasses{"OnePass", 1},
                                                              FailedPasses{"TwoPasses", 2},
                                                              FailedPasses{"ThreePasses", 3}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Ratchet" : "_Legacy");
                         });

// p0's pass for p2's leave fails at its read of p1's challenge, its key
// made and "mkg" written; before the pass that follows, p3 joins in the
// same lead. p0 boxes p3 no key that list never announced: p3 would hold a
// key nobody else does, under a generation a later list may name for
// another.
class MeetingNewcomerAfterAFailedPassTest : public testing::MeetingLeadMoveFixture,
                                            public ::testing::WithParamInterface<bool> {
 protected:
  MeetingNewcomerAfterAFailedPassTest() { ratchet = GetParam(); }
};

TEST_P(MeetingNewcomerAfterAFailedPassTest, IsBoxedNoKeyOfThatPass) {
  hub[0].app.KeepWrites(kMeetingValueLatestGenerationKey);
  std::uint32_t g = 0;
  std::vector<std::uint8_t> key;
  hub[0].app.BeforeNextRead(MeetingKeyChallenger::mvkey(hub[1].me), [&] {
    g = madeBy(0).back();
    key = keyOf(0, g);
    throw std::runtime_error("the host failed the read");
  });
  leave(2, {0, 1});
  hub.clock.Advance(std::chrono::seconds(10));
  // Without moving the clock past that: the pass that follows waits for it.
  ASSERT_TRUE(hub.PumpUntil([&] { return g != 0; }));
  ASSERT_TRUE(hub.Settle());
  enter(3);
  hub[3].Adapter().SetLeader(hub[0].me);
  for (std::size_t i : {0, 1}) hub[i].Adapter().OnParticipantJoin(hub[3].me);
  ASSERT_TRUE(hub.PumpUntil([&] { return hub.KeyPackPosted(3); }));
  ASSERT_TRUE(hub.Settle());
  EXPECT_TRUE(keyOf(3, g) != key) << "p3 holds p0's unannounced " << g;
  EXPECT_TRUE(hub.PumpWithClockUntil(
      [&] {
        return sameKey({0, 1, 3}, 0);
      },
      kKeyedWithin))
      << "p0 encrypts with " << encrypting(0) << ", p3 with " << encrypting(3);
  EXPECT_TRUE(keyOf(3, g) != key) << "p3 holds p0's unannounced " << g;
}

INSTANTIATE_TEST_SUITE_P(Schemes, MeetingNewcomerAfterAFailedPassTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ratchet" : "Legacy"; });

}  // namespace
}  // namespace jexobase
