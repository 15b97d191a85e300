#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/meeting.pb.h"
#include "core/context.h"
#include "core/protocol_constants.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "meeting/rekey_controller.h"
#include "support/meeting_hub.h"

namespace jexobase::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

std::vector<uint8_t> Sha256(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

// Three participants, p0 leading, keyed for their first generation.
class KeyedMeetingTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    hub_.JoinAll();
    hub_.SetRatchetAll(ratchet());
    ASSERT_TRUE(hub_.SetLeaderOnceFollowersMapped(0));
    ASSERT_TRUE(hub_.PumpUntil([&] { return Holds(1, first()) && Holds(2, first()); },
                               std::chrono::seconds(60)));
  }

  bool ratchet() const { return GetParam(); }
  uint32_t first() const { return ratchet() ? 256 : 1; }
  uint32_t second() const { return ratchet() ? 512 : 2; }
  bool Holds(std::size_t i, uint32_t generation) {
    return hub_[i].Adapter().GetMeetingKey(generation).is_result();
  }
  std::vector<uint8_t> KeyOf(std::size_t i, uint32_t generation) {
    const auto key = hub_[i].Adapter().GetMeetingKey(generation);
    EXPECT_TRUE(key.is_result());
    return key.is_result() ? key.get_result().key : std::vector<uint8_t>{};
  }
  // The payloads of the "mk" items the host carried to participant `to`.
  std::vector<std::vector<uint8_t>> SeedPayloadsTo(std::size_t to) {
    std::vector<std::vector<uint8_t>> payloads;
    for (const auto& post : hub_.host.DirectPosts()) {
      if (post.item.category == kBulletinBoardCategoryMeetingSeed && post.target == hub_[to].me) {
        payloads.push_back(post.item.payload);
      }
    }
    return payloads;
  }
  std::string ChallengeOf(std::size_t i) {
    const auto stored = hub_.host.Value(MeetingKeyChallenger::mvkey(hub_[i].me));
    return stored && !stored->empty() ? std::string(stored->begin() + 1, stored->end()) : "";
  }
  // The switch delay the host of `i` was told for `generation`, once told.
  // A follower switches only once the leader's heartbeat announced the
  // generation, with what is left of the delay by then.
  std::optional<uint64_t> RotationDelay(std::size_t i, uint32_t generation) {
    for (const auto& call : hub_[i].app.log().Calls("OnKeyRotation")) {
      const auto& [told, delay] = call.As<std::pair<uint32_t, uint64_t>>();
      if (told == generation) return delay;
    }
    return std::nullopt;
  }
  // Runs one pass of participant `i` as its rekey worker would, with its
  // device key, while the test thread answers for the hosts.
  void RekeyOn(std::size_t i) {
    std::atomic<bool> done{false};
    const auto ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
    ctx->SetDeviceKey(hub_[i].device_key);
    std::thread pass([&] {
      hub_[i].meeting->Rekey(ctx);
      done = true;
    });
    EXPECT_TRUE(hub_.PumpUntil([&] { return done.load(); }));
    pass.join();
  }

  MeetingHub hub_{3};
};

TEST_P(KeyedMeetingTest, FollowersGetBoxesFortyBytesOverTheirSeedWithTheirChallenge) {
  const auto leader_key = KeyOf(0, first());
  ASSERT_THAT(leader_key, SizeIs(32));
  EXPECT_THAT(SeedPayloadsTo(0), IsEmpty());
  for (const std::size_t follower : {1, 2}) {
    SCOPED_TRACE(follower);
    // The pass's box, and maybe one more if the leader keyed the follower
    // on its key pack's arrival too; both carry the same fields.
    const auto payloads = SeedPayloadsTo(follower);
    ASSERT_FALSE(payloads.empty());
    client::MeetingSeed expected;
    expected.set_seed(std::string(32, 'k'));
    expected.set_generation(first());
    expected.set_use_immediately(true);
    const std::string challenge = ChallengeOf(follower);
    ASSERT_FALSE(challenge.empty());
    expected.set_challenge(challenge);
    for (const auto& payload : payloads) {
      EXPECT_EQ(payload[0], 1);
      EXPECT_EQ(payload.size() - 1, expected.ByteSizeLong() + 40);
    }
    EXPECT_EQ(KeyOf(follower, first()), leader_key);
    EXPECT_TRUE(
        hub_.PumpWithClockUntil([&] { return RotationDelay(follower, first()).has_value(); }));
    EXPECT_EQ(RotationDelay(follower, first()), 0u);
  }
}

TEST_P(KeyedMeetingTest, AFollowersRekeyAbandonsAndBoxesNothing) {
  RekeyOn(1);
  const auto entries = hub_[1].user.logger.entries();
  const auto logged = [&](const std::string& text) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
      return entry.line.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("either not joined or not leader, abandoning"));
  EXPECT_FALSE(logged("rekeying generation"));
}

TEST_P(KeyedMeetingTest, ALaterFullGenerationSwitchesAfterTheDelay) {
  // A pass of the leader's own controller, which runs one pass at a time.
  hub_[0].meeting->GetRekeyController()->ForceRekey(hub_[0].main);
  ASSERT_TRUE(hub_.PumpUntil([&] { return Holds(1, second()) && Holds(2, second()); }));
  for (const std::size_t i : {0, 1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(hub_.PumpWithClockUntil([&] { return RotationDelay(i, second()).has_value(); }));
    if (i == 0) {
      EXPECT_EQ(RotationDelay(i, second()), 2000u);
    } else {
      EXPECT_LE(RotationDelay(i, second()).value_or(0), 2000u);
    }
    EXPECT_EQ(KeyOf(i, second()), KeyOf(0, second()));
  }
}

// The leader leaves while a pass of its rekey controller waits for the echo
// of the new key's announcement: the leave refuses that write and ends the
// pass, and the host hears of no failure of a rekey it ended itself, nor is
// another pass forced or anybody removed for it.
TEST_P(KeyedMeetingTest, ALeaveDuringAFullRekeyTellsTheHostOfNoFailure) {
  const auto announcements = [&] {
    const auto calls = hub_.host.log().Calls("SetMeetingValue");
    return std::count_if(calls.begin(), calls.end(), [](const auto& call) {
      return call.ids == std::vector<std::string>{kMeetingValueLatestGenerationKey};
    });
  };
  const auto before = announcements();
  hub_.host.InjectFault(kMeetingValueLatestGenerationKey,
                        FakeMeetingApp::WriteFault::kWithholdEcho);
  const std::size_t errors = hub_[0].HostErrors().size();
  hub_[0].meeting->GetRekeyController()->ForceRekey(hub_[0].main);
  ASSERT_TRUE(hub_.PumpUntil([&] { return announcements() > before; }));
  hub_[0].Adapter().Leave();
  EXPECT_TRUE(hub_.Settle());
  std::vector<std::string> told;
  const auto host_errors = hub_[0].HostErrors();
  for (std::size_t i = errors; i < host_errors.size(); ++i) told.push_back(host_errors[i].printf());
  EXPECT_THAT(told, IsEmpty());
  std::vector<std::string> failed;
  for (const auto& entry : hub_[0].user.logger.entries()) {
    for (const char* text : {"no new key", "failed to rekey", "because rekey failed"}) {
      if (entry.line.find(text) != std::string::npos) failed.push_back(entry.line);
    }
  }
  EXPECT_THAT(failed, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ratchet, KeyedMeetingTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

class RatchetingMeetingTest : public KeyedMeetingTest {};

TEST_P(RatchetingMeetingTest, AStepNotStoredYetIsTheBaseSeedHashedOncePerStep) {
  const auto base = KeyOf(1, 256);
  EXPECT_EQ(KeyOf(1, 258), Sha256(Sha256(base)));
  EXPECT_EQ(KeyOf(1, 257), Sha256(base));
}

INSTANTIATE_TEST_SUITE_P(Ratchet, RatchetingMeetingTest, ::testing::Values(true),
                         [](const auto&) { return "On"; });

}  // namespace
}  // namespace jexobase::testing
