// The list's two-way mapping to its messages, and the checks that read the
// list for the meeting: a returning user's device key and a keyed
// participant's key-pack hash.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/heartbeat_exception.h"
#include "core/proto_bytes.h"
#include "meeting/lpl_leader_env.h"
#include "meeting/pkp_verify_mode.h"
#include "meeting/pkps.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/woof/annex_digest.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_util::ThrowsInternalError;

// An entry as the leader holds it, with a key-pack hash of its own and no
// key pack behind it: the conversion to messages reads only the entry.
ParticipantInfoUser entry(int i, bool with_keys = true) {
  // The second id byte wraps at 256, so entry(500) and entry(244) share the byte 244. The unique
  // ids 1500 and 1244 and the hardware ids still tell them apart.
  const MeetingParticipant participant(
      MeetingUserID{0xe0, static_cast<std::uint8_t>(i)}, static_cast<unsigned long>(1000 + i),
      "hw-" + std::to_string(i), ParticipantProfile{"n" + std::to_string(i), 0});
  // The hash repeats one byte derived from i, but the device key is generated on each call: two
  // calls of entry(2) give equal hashes and different keys. A test that needs the same key twice
  // must keep the entry.
  return ParticipantInfoUser(UserID("user-" + std::to_string(i)), participant,
                             with_keys ? std::string(32, static_cast<char>(i)) : "",
                             with_keys ? DeviceKey::KeyGen().PublicSigningKeyHex() : "",
                             JBDeviceID(), IdentityVisibility(), IdentityInfo());
}

// Calls the leading runner's conversions directly, holding its lock for those that end in Locked,
// and compares messages and lists on both sides.
class LplConversionTest : public ::testing::Test {
 protected:
  // Converts `src` message by message, as a broadcast does, and counts the
  // (keyed, left) members of each.
  std::vector<std::pair<int, int>> splitIntoLinks(const std::shared_ptr<lpl::State>& src) {
    // Empties src: each conversion takes the members it wrote out of the state, and the loop runs
    // until none is left. The caller's state can't be used for its members afterwards.
    std::vector<std::pair<int, int>> sizes;
    le.runner->Locked([&](auto&, auto&) {
      // The body runs before the test, so a state without members would still give one message.
      do {
        client::LPLState message;
        // The last argument, true, asks for the conversion that consumes src and stops at the size
        // limit; the loop would not end if members stayed in src.
        le.runner->toStateLocked(le.worker_ctx, src, &message, true);
        sizes.emplace_back(message.keyed_size(), message.left_size());
      } while (src->participant_size() != 0);
    });
    return sizes;
  }

  LplLeaderEnv le;
};

TEST_F(LplConversionTest, TheLinkSizeLimitSpreadsMembersOverMessages) {
  struct Case {
    int keyed, left;
    std::vector<std::pair<int, int>> messages;
  };
  // Keyed members go first and left ones fill what remains. The cut is not a flat 100: keyed
  // members alone stop at 101 (101 + 101 + 48 = 250), 60 keyed take 40 left to reach 100, and 100
  // keyed still take one left, which makes 101.
  const Case cases[] = {
      {250, 0, {{101, 0}, {101, 0}, {48, 0}}},
      {60, 60, {{60, 40}, {0, 20}}},
      {100, 1, {{100, 1}}},
  };
  for (const Case& c : cases) {
    auto src = std::make_shared<lpl::State>();
    for (int i = 0; i < c.keyed; ++i) src->addKeyedParticipant(entry(i), nullptr);
    // Starting at 500 keeps the left entries distinct from the keyed ones, which count from 0;
    // otherwise a removal would hit a member just added.
    for (int i = 0; i < c.left; ++i) src->removeParticipant(entry(500 + i), nullptr);
    EXPECT_EQ(splitIntoLinks(src), c.messages) << c.keyed << " keyed, " << c.left << " left";
  }
}

TEST_F(LplConversionTest, AnEmptyStateGivesOnlyVersionLeaderAndAnnex) {
  le.runner->Locked([&](auto&, auto&) {
    // The version is set on the runner's own state, not on src, and the message must show 7. The
    // left total and the lock flag in the annex come from src.
    le.runner->state_->v = 7;
    auto src = std::make_shared<lpl::State>();
    src->left_count = 3;
    src->is_locked = true;
    client::LPLState message;
    le.runner->toStateLocked(le.worker_ctx, src, &message, false);

    EXPECT_EQ(message.version(), 7u);
    EXPECT_EQ(message.leader_key_pack_hash(), le.leader.leader.get_pkp_hash());
    EXPECT_EQ(message.annex_1().left_total(), 3u);
    EXPECT_TRUE(message.annex_1().locked());
    EXPECT_TRUE(annex1IsVerified(message));
    // Nothing else: fields 4, 5, 6 and 15 make the whole encoding.
    client::LPLState expected;
    // Builds the same message from the four expected fields and compares the encodings, so a
    // further field that got set would show up as extra bytes. The copied values were checked one
    // by one above.
    expected.set_version(7);
    expected.set_leader_key_pack_hash(message.leader_key_pack_hash());
    *expected.mutable_annex_1() = message.annex_1();
    expected.set_spare_bytes(message.spare_bytes());
    EXPECT_EQ(message.SerializeAsString(), expected.SerializeAsString());

    try {
      le.runner->toStateLocked(le.worker_ctx, nullptr, &message, true);
      // Reached only if no exception came; ADD_FAILURE records the failure without throwing, so
      // the handler below doesn't hide it.
      ADD_FAILURE() << "a null state was converted";
    } catch (const HeartbeatException& e) {
      EXPECT_EQ(e.get_reason(), static_cast<HeartbeatFailureServerReason>(4));
      EXPECT_THAT(e.what(), HasSubstr("null from state"));
    }
  });
}

TEST_F(LplConversionTest, PastMembersCarryTheirDeviceKeyOnlyWhenOneIsKnown) {
  ParticipantInfoUser keyless = entry(1, false);
  // Set on the keyless entry alone, so the two members check both values of the flag: true in the
  // first message, false after the round trip of the second.
  keyless.SetCanBeHidden(true);
  const ParticipantInfoUser keyed = entry(2);
  le.runner->Locked([&](auto&, auto&) {
    client::LPLPastMember without;
    le.runner->toLPLPastMember(le.worker_ctx, keyless, &without);
    EXPECT_FALSE(without.has_device_signing_key());
    EXPECT_TRUE(without.annex_1().can_be_hidden());
    EXPECT_TRUE(annex1IsVerified(without));

    client::LPLPastMember with;
    le.runner->toLPLPastMember(le.worker_ctx, keyed, &with);
    EXPECT_EQ(with.device_signing_key().size(), 34u);
    const ParticipantInfoUser back = le.runner->fromLPLPastMember(le.worker_ctx, with);
    EXPECT_EQ(back.get_device_public_key_hex(), keyed.get_device_public_key_hex());
    EXPECT_EQ(back.get_uid(), keyed.get_uid());
    EXPECT_EQ(back.get_participant(), keyed.get_participant());
    // The profile is compared by itself, so its round trip is shown whatever the equality of
    // participants covers.
    EXPECT_EQ(back.get_participant().profile, keyed.get_participant().profile);
    EXPECT_FALSE(back.CanBeHidden());

    // A message without the key field is no error: it reads back as an entry with an empty key.
    EXPECT_EQ(le.runner->fromLPLPastMember(le.worker_ctx, without).get_device_public_key_hex(), "");
    // Drops the last of the 34 bytes. A key of the wrong length must throw instead of being filled
    // up or read as if no key were known.
    with.set_device_signing_key(with.device_signing_key().substr(0, 33));
    EXPECT_THROW(le.runner->fromLPLPastMember(le.worker_ctx, with), jexobox::CryptoException);
  });
}

TEST_F(LplConversionTest, AStateMessageAppliesItsMembersAndTotals) {
  // These users need real key packs, since reading keyed members back looks up each pack by its
  // hash; entry() makes up a hash with no pack behind it, which is enough for the left and kicked
  // users.
  const auto keyed = le.KeyedUsers(2);
  const ParticipantInfoUser left = entry(3);
  const ParticipantInfoUser kicked = entry(4);
  lpl::State out;
  le.pump.RunWhilePumping([&] {
    // The conversions under the lock take the key packs from the cache.
    for (const auto& user : keyed) {
      le.env.pkps->GetWithPKPHash(le.worker_ctx, protoBytesToHash(user.get_pkp_hash()),
                                  PKPVerifyMode::kFull);
    }
    le.runner->Locked([&](auto&, auto&) {
      auto src = std::make_shared<lpl::State>();
      for (const auto& user : keyed) src->addKeyedParticipant(user, nullptr);
      src->removeParticipant(left, nullptr);
      src->kickParticipant(kicked, nullptr);
      // The totals differ on purpose from the one left and one kicked user listed, so 9 and 5 in
      // the result show that they are carried over and not counted again from the lists.
      src->left_count = 9;
      src->kicked_count = 5;
      client::LPLState message;
      le.runner->toStateLocked(le.worker_ctx, src, &message, false);
      // The members go into out, while the user ids go into the map passed in, here the runner's
      // own. That is why UIDForParticipant below knows the kicked user although the runner's list
      // was not replaced.
      le.runner->fromStateLocked(le.worker_ctx, out, message, &le.runner->uid_by_participant_);
    });
  });
  ASSERT_EQ(out.keyed.size(), 2u);
  for (const auto& user : keyed) {
    // Looked up by map key, then compared by hash and device key, so a swap between the two users
    // would not pass.
    const ParticipantInfoUser* stored = out.keyed.find(user.ToMapKey());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->get_pkp_hash(), user.get_pkp_hash());
    EXPECT_EQ(stored->get_device_public_key_hex(), user.get_device_public_key_hex());
  }
  EXPECT_TRUE(out.isLeft(left));
  EXPECT_TRUE(out.isKicked(kicked));
  EXPECT_EQ(out.left_count, 9u);
  EXPECT_EQ(out.kicked_count, 5u);
  EXPECT_EQ(le.runner->UIDForParticipant(le.worker_ctx, kicked.get_participant()),
            kicked.get_uid());
  // The left user may come back from that hardware only with that key.
  EXPECT_NO_THROW(le.runner->CheckDeviceKey(le.worker_ctx, left.get_uid(), left.get_device_id(),
                                            EdDSAPublicKeyHex(left.get_device_public_key_hex())));
  // entry(5) serves only as a source of a valid key that isn't the left user's; user and hardware
  // id stay the same.
  EXPECT_THROW(le.runner->CheckDeviceKey(le.worker_ctx, left.get_uid(), left.get_device_id(),
                                         EdDSAPublicKeyHex(entry(5).get_device_public_key_hex())),
               InternalError);
}

TEST_F(LplConversionTest, AReturningUserMustBringTheDeviceKeyItLeftWith) {
  ParticipantInfoUser user = entry(1);
  const EdDSAPublicKeyHex key_a(user.get_device_public_key_hex());
  const EdDSAPublicKeyHex key_b(entry(2).get_device_public_key_hex());
  // User id and hardware id are fixed, so the key alone decides each outcome below.
  const auto check = [&](const EdDSAPublicKeyHex& key) {
    le.runner->CheckDeviceKey(le.worker_ctx, user.get_uid(), user.get_device_id(), key);
  };
  const std::string mismatch =
      "device key doesn't match user_id=" + user.get_uid() + "; hw_id=" + user.get_device_id();

  // With no departure on record for this user and hardware, there is nothing to compare the key
  // with and it passes.
  EXPECT_NO_THROW(check(key_a));  // never left
  le.runner->trackLeftUserDeviceKey(le.worker_ctx, user, "");
  EXPECT_NO_THROW(check(key_a));
  EXPECT_THAT([&] { check(key_b); }, ThrowsInternalError<InternalError>(1, 83, mismatch));

  // The same user leaves a second time from the same hardware, now under key_b, although key_a is
  // on record.
  user.set_device_public_key_hex(key_b);
  le.runner->trackLeftUserDeviceKey(le.worker_ctx, user, "");
  EXPECT_THAT([&] { check(key_a); }, ThrowsInternalError<InternalError>(1, 83, mismatch));
  // After two departures with different keys neither is accepted, not even the latest: the second
  // does not replace the first.
  EXPECT_THAT([&] { check(key_b); }, ThrowsInternalError<InternalError>(1, 83, mismatch));
}

TEST_F(LplConversionTest, KeyedParticipantPKPHashComesFromThePublishedListOnly) {
  const ParticipantInfoUser published = entry(1);
  const ParticipantInfoUser pending = entry(2);
  le.runner->Locked([&](auto&, auto&) {
    le.runner->state_->addKeyedParticipant(published, nullptr);
    // getNext() holds changes not yet published, so this user is keyed there but absent from
    // state_.
    le.runner->getNext()->addKeyedParticipant(pending, nullptr);
  });
  // The lookup returns the raw hash, so it is turned into message bytes to be compared with the
  // entry's form.
  EXPECT_EQ(hashToProtoBytes(
                le.runner->GetKeyedParticipantPKPHash(le.worker_ctx, published.get_participant())),
            published.get_pkp_hash());
  // A pending user must give an exception that names the participant, not an empty hash that a
  // caller could take for a real one.
  EXPECT_THAT(
      [&] { le.runner->GetKeyedParticipantPKPHash(le.worker_ctx, pending.get_participant()); },
      ThrowsInternalError<ClientException>(
          1, 151,
          "GetKeyedParticipantPKPHash: unable to find keyed participant PKP hash: mp: " +
              pending.get_participant().printf()));
}

}  // namespace
}  // namespace jexobase::testing
