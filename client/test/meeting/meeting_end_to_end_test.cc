#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "client/meeting.pb.h"
#include "core/protocol_constants.h"
#include "meeting/media_crypto_fixture.h"
#include "meeting/meeting_adapter.h"
#include "runtime/message_version.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using ::testing::SizeIs;

constexpr std::uint32_t kFirstGeneration = 256;
// Bytes of the packets' length prefix.
constexpr std::uint32_t kLengthPrefix = 2;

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

// The key-pack mappings on the board, by author.
bool mappingPostedBy(testing::MeetingHub& hub, MeetingParticipant const& author) {
  for (auto const& item : hub.host.Board()) {
    if (item.category == kBulletinBoardCategoryParticipantKeyPack && item.author == author) {
      return true;
    }
  }
  return false;
}

// Three participants, ratchet on, p0 leads. The followers learn the leader
// first and post their key packs; the leader takes up its role once both
// are on the board, so that its first full rekey finds them all (a key
// pack that reaches the leader during that pass may also get the next
// ratchet step, which would make the seed count below depend on timing).
// Further participants of the hub wait outside.
class MeetingEndToEndTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kStarters = 3;

  explicit MeetingEndToEndTest(std::size_t participants = kStarters) : hub(participants) {
    for (std::size_t i = 0; i < kStarters; ++i) enter(i, i == 0);
    EXPECT_TRUE(hub.PumpUntil(
        [&] { return mappingPostedBy(hub, hub[1].me) && mappingPostedBy(hub, hub[2].me); }));
    hub[0].Adapter().SetLeader(hub[0].me);
  }

  // Join with the ratchet on; a follower learns that p0 leads.
  void enter(std::size_t i, bool leader = false) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    if (!leader) hub[i].Adapter().SetLeader(hub[0].me);
  }

  bool everyoneHas(std::uint32_t generation, std::size_t participants = kStarters) {
    for (std::size_t i = 0; i < participants; ++i) {
      if (!hub[i].Adapter().GetMeetingKey(generation).is_result()) return false;
    }
    return true;
  }

  testing::MeetingHub hub;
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

TEST_F(MeetingEndToEndTest, APacketOfTheLeaderOpensAtEveryFollower) {
  auto const encrypting = [&](std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration() == kFirstGeneration;
  };
  // The followers switch once the leader's heartbeat announces the key.
  ASSERT_TRUE(hub.PumpWithClockUntil([&] {
    return everyoneHas(kFirstGeneration) && encrypting(0) && encrypting(1) && encrypting(2);
  }));

  std::vector<std::uint8_t> const media{'m', 'e', 'd', 'i', 'a'};
  std::vector<std::uint8_t> const sender(hub[0].me.meeting_user_id.begin(),
                                         hub[0].me.meeting_user_id.end());
  auto const packet = testing::EncryptPacket(*hub[0].Adapter().GetE2EEMeetingCrypto(), media,
                                             sender, 1, kLengthPrefix);
  ASSERT_TRUE(packet.has_value());
  for (std::size_t i = 1; i < hub.size(); ++i) {
    EXPECT_EQ(testing::DecryptPacket(*hub[i].Adapter().GetE2EEMeetingCrypto(), *packet, sender, 1,
                                     kLengthPrefix),
              media)
        << "follower " << i;
  }
}

// The leader reads its code from the device key that the adapter's contexts
// carry; the followers from the leader's verified key pack.
TEST_F(MeetingEndToEndTest, EveryoneShowsTheLeadersDeviceSecurityCode) {
  ASSERT_TRUE(
      hub.PumpUntil([&] { return everyoneHas(kFirstGeneration); }, std::chrono::seconds(60)));
  std::string const expected = hub[0].device_key.PublicSigningKeySecurityCode();
  for (std::size_t i = 0; i < hub.size(); ++i) {
    auto const code = hub[i].Adapter().GetMeetingLeaderSecurityCode();
    ASSERT_TRUE(code.is_result()) << code.get_error().printf();
    EXPECT_EQ(code.get_result(), expected) << "participant " << i;
  }
}

// Once its list is published the leader has a pairwise key with each keyed
// follower, one of its own for each.
TEST_F(MeetingEndToEndTest, TheLeaderHasAPairwiseKeyWithEachFollower) {
  ASSERT_TRUE(
      hub.PumpUntil([&] { return everyoneHas(kFirstGeneration); }, std::chrono::seconds(60)));
  ASSERT_TRUE(hub.PumpUntil([&] {
    hub.clock.Advance(std::chrono::seconds(1));
    return hub[0].Adapter().GetPairwiseMeetingKey(hub[2].me).is_result();
  }));
  auto const with_1 = hub[0].Adapter().GetPairwiseMeetingKey(hub[1].me);
  auto const with_2 = hub[0].Adapter().GetPairwiseMeetingKey(hub[2].me);
  ASSERT_TRUE(with_1.is_result());
  EXPECT_EQ(with_1.get_result().key.size(), 32u);
  EXPECT_EQ(with_2.get_result().key.size(), 32u);
  EXPECT_NE(with_1.get_result().key, with_2.get_result().key);
  EXPECT_EQ(hub[0].Adapter().GetPairwiseMeetingKey(hub[1].me).get_result().key,
            with_1.get_result().key);
}

class MeetingJoinerTest : public MeetingEndToEndTest {
 protected:
  MeetingJoinerTest() : MeetingEndToEndTest(kStarters + 1) {}
};

// A participant that comes after the first full rekey is keyed at once with
// the next ratchet step, which everybody else derives.
TEST_F(MeetingJoinerTest, GetsTheNextRatchetStepAtOnce) {
  ASSERT_TRUE(
      hub.PumpUntil([&] { return everyoneHas(kFirstGeneration); }, std::chrono::seconds(60)));
  std::size_t const joiner = kStarters;
  enter(joiner);
  // Only the joiner is watched: a key asked of the leader is derived and
  // kept, and would move its next ratchet step on.
  ASSERT_TRUE(hub.PumpUntil(
      [&] { return hub[joiner].Adapter().GetMeetingKey(kFirstGeneration + 1).is_result(); },
      std::chrono::seconds(60)));

  EXPECT_THAT(seedsTo(hub, hub[joiner].me), SizeIs(1));
  auto const mkg = checkAndStripVersion(*hub.host.Value(kMeetingValueLatestGenerationKey));
  client::MeetingSeedMetadata latest;
  ASSERT_TRUE(latest.ParseFromArray(mkg.data(), static_cast<int>(mkg.size())));
  EXPECT_EQ(latest.generation(), kFirstGeneration + 1);
  auto const leaders = hub[0].Adapter().GetMeetingKey(kFirstGeneration + 1).get_result().key;
  for (std::size_t i = 1; i <= joiner; ++i) {
    EXPECT_EQ(hub[i].Adapter().GetMeetingKey(kFirstGeneration + 1).get_result().key, leaders)
        << "participant " << i;
  }

  // The joiner's media switches to its key, even though the new "mkg" may
  // reach it before the seed, once the leader's heartbeat announces it.
  ASSERT_TRUE(hub.PumpWithClockUntil([&] {
    return hub[joiner].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration() ==
           kFirstGeneration + 1;
  }));
  std::vector<std::uint8_t> const media{'j', 'o', 'i', 'n'};
  std::vector<std::uint8_t> const sender(hub[joiner].me.meeting_user_id.begin(),
                                         hub[joiner].me.meeting_user_id.end());
  auto const packet = testing::EncryptPacket(*hub[joiner].Adapter().GetE2EEMeetingCrypto(), media,
                                             sender, 1, kLengthPrefix);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(testing::DecryptPacket(*hub[0].Adapter().GetE2EEMeetingCrypto(), *packet, sender, 1,
                                   kLengthPrefix),
            media);
}

}  // namespace
}  // namespace jexobase
