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
#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kKeyedWithin{40};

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
    : public ::testing::Test,
      public ::testing::WithParamInterface<std::tuple<FailedPasses, bool>> {
 protected:
  MeetingUnannouncedKeysTest() : hub(3) {}

  void SetUp() override {
    for (std::size_t i : {0, 1, 2}) {
      hub[i].Adapter().Join(hub[i].me);
      hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, std::get<1>(GetParam()));
    }
    for (std::size_t i : {1, 2}) hub[i].Adapter().SetLeader(hub[0].me);
    ASSERT_TRUE(hub.PumpUntil([&] { return hub.KeyPackPosted(1) && hub.KeyPackPosted(2); }));
    hub[0].Adapter().SetLeader(hub[0].me);
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return sameKey({0, 1, 2}, 0); }));
  }

  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }
  std::vector<std::uint8_t> keyOf(std::size_t i, std::uint32_t generation) {
    auto const key = hub[i].Adapter().GetMeetingKey(generation);
    if (!key.is_result()) return {};
    return {key.get_result().key.begin(), key.get_result().key.end()};
  }
  bool sameKey(const std::vector<std::size_t>& members, std::size_t leader) {
    auto const newest = hub[leader].Adapter().GetLatestMeetingKeyGeneration();
    if (!newest.is_result()) return false;
    auto const key = keyOf(leader, newest.get_result());
    for (std::size_t i : members) {
      if (encrypting(i) != newest.get_result() || keyOf(i, newest.get_result()) != key) {
        return false;
      }
    }
    return !key.empty();
  }
  std::vector<std::uint32_t> madeBy(std::size_t i) {
    std::vector<std::uint32_t> made;
    for (auto const& value : hub[i].app.KeptWrites(kMeetingValueLatestGenerationKey)) {
      made.push_back(DecodeLatestGeneration({value.begin() + 1, value.end()}));
    }
    return made;
  }

  testing::MeetingHub hub;
};

TEST_P(MeetingUnannouncedKeysTest, NobodyHoldsAKeyOfAPassThatFailedBeforeItsList) {
  const int failing = std::get<0>(GetParam()).count;
  for (std::size_t i : {0, 1}) hub[i].app.KeepWrites(kMeetingValueLatestGenerationKey);
  for (const std::string& key : {kMeetingValueHeartbeatKey, kMeetingValueLatestGenerationKey}) {
    hub[1].app.LoseEchoesUntilStopped(key);
    hub[1].app.LagReads(key);
  }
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
      for (std::size_t i : {0, 1}) hub[i].Adapter().SetLeader(hub[1].me);
    }
    throw std::runtime_error("the host failed the read");
  };
  hub[0].app.BeforeNextRead(MeetingKeyChallenger::mvkey(hub[1].me), fail);
  hub[2].Adapter().Leave();
  for (std::size_t i : {0, 1}) {
    hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
  }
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
  for (const std::string& key : {kMeetingValueHeartbeatKey, kMeetingValueLatestGenerationKey}) {
    hub[1].app.StopLosingEchoes(key);
    hub[1].app.CatchUpReads(key);
  }
  EXPECT_TRUE(hub.PumpWithClockUntil(
      [&] {
        return sameKey({0, 1}, 1);
      },
      kKeyedWithin))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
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

}  // namespace
}  // namespace jexobase
