// The user-chain state's queries: devices, approval classes, stability,
// lockdown, trust for a tail, escrow, per-user keys, e-mail and account
// details.

#include "sigchain/user_sigchain_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/protobuf_parse_exception.h"
#include "sigchain/user_state_fixture.h"
#include "support/forged_puk.h"
#include "support/internal_error_matchers.h"
#include "support/proto_user_id.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase::user_sigchain {
namespace {

using jexobase::testing::Uid;

using jexobase::testing::AddLinkHashes;
using jexobase::testing::DevId;
using jexobase::testing::ForgeBoxDeviceKey;
using jexobase::testing::ForgePuk;
using jexobase::testing::ForgePukEntry;
using jexobase::testing::HashOf;
using jexobase::testing::Kid;
using jexobase::testing::SigningKid;
using jexobase::testing::UserChain;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing_util::ThrowsInternalError;

const std::string kA = "device-a-0000001";
const std::string kB = "device-b-0000002";
const std::string kC = "device-c-0000003";

TEST(UserSigchainState, EmptyStateAnswersEveryQueryWithNothing) {
  const State state(Uid("alice"), true);
  EXPECT_EQ(state.GetSeqno(), 0u);
  EXPECT_TRUE(state.IsOwnChain());
  EXPECT_EQ(state.GetChainIden(), "alice");
  EXPECT_EQ(state.GetChainType(), ChainType::USER);
  EXPECT_EQ(state.GetRootLinkType(), LinkType::USER_ROOT);
  EXPECT_EQ(state.GetNumPUKs(), 0);
  EXPECT_EQ(state.GetNextPUKGeneration(), 1u);
  EXPECT_FALSE(state.GetLatestPUKPublicHalf());
  EXPECT_FALSE(state.GetPUKPublicHalf(0));
  EXPECT_FALSE(state.GetPUKPublicHalf(1));
  EXPECT_FALSE(state.LockdownModeApprovalClass());
  EXPECT_FALSE(state.IsLockdownEnabled());
  EXPECT_FALSE(state.GetActiveEscrowDevice());
  EXPECT_EQ(state.get_email(), "");
  EXPECT_FALSE(state.has_new_email(0));
  EXPECT_FALSE(state.has_email_preimage());
  EXPECT_EQ(state.max_active_device_seqno(), 0u);
  EXPECT_EQ(state.GetApprovalClassCount(), 0u);
  EXPECT_EQ(state.GetChainIden(), State(Uid("alice"), false).GetChainIden());
  EXPECT_FALSE(State(Uid("alice"), false).IsOwnChain());
  EXPECT_THAT([&] { state.latest_device(); }, ThrowsInternalError<ClientException>(
                                                  1, 37, "latest_device: no devices on the chain"));
}

TEST(UserSigchainState, BytesRoundTripAndUnparsableBytesAreRefused) {
  client::UserChainState message = UserChain({{1, kA, 1}, {2, kB, 2, false}});
  message.add_puks()->CopyFrom(ForgePukEntry(ForgePuk(1).advert, 1, 1));
  const State state(message);
  // Map order is not fixed in the bytes: compare what they hold.
  for (const State& copy : {State(state.Serialize()), *state.Clone()}) {
    EXPECT_EQ(copy.GetChainIden(), "alice");
    EXPECT_EQ(copy.GetDevices().size(), 2u);
    EXPECT_FALSE(copy.GetDevices().at(2).active());
    EXPECT_EQ(copy.GetPUKs().at(0).EncryptionKey(), state.GetPUKs().at(0).EncryptionKey());
  }
  EXPECT_THAT(
      [] { State(std::string("\xff\xff\xff", 3)); },
      ThrowsInternalError<ProtobufParseException>(6001, 2, HasSubstr("client.UserChainState")));
}

TEST(UserSigchainState, EntityIdsNameTheUserInItsCloud) {
  const State state(UserChain({{1, kA, 1}}));
  const email_crypto::EntityID email = state.ToEmailEntityID();
  EXPECT_EQ(email.id(), "alice");
  EXPECT_EQ(email.cloud_id().id(), 7u);
  EXPECT_EQ(email.entity_type(), 1u);
  const voicemail_proto::VoicemailEntityID voicemail = state.ToVoicemailEntityID();
  EXPECT_EQ(voicemail.id(), "alice");
  EXPECT_EQ(voicemail.cloud_id().id(), 7u);
  EXPECT_EQ(voicemail.entity_type(), 1u);
}

TEST(UserSigchainState, LookupByIdFindsRevokedDevicesOnlyWhenAllowed) {
  const State state(UserChain({{1, kA, 1}, {2, kB, 1, false}}));
  EXPECT_EQ(state.find_device_by_id(JBDeviceID(kA), ShouldAllowRevoked::kRefuse).first, 1u);
  EXPECT_EQ(state.find_device_by_id(JBDeviceID(kB), ShouldAllowRevoked::kAllow).first, 2u);
  EXPECT_EQ(state.find_device_by_device_id(DevId(kB), ShouldAllowRevoked::kAllow).first, 2u);
  EXPECT_FALSE(state.find_device_by_id_optional(JBDeviceID(kB), ShouldAllowRevoked::kRefuse));
  EXPECT_FALSE(state.find_device_by_id_optional(JBDeviceID(kC), ShouldAllowRevoked::kAllow));
  EXPECT_THAT([&] { state.find_device_by_id(JBDeviceID(kB), ShouldAllowRevoked::kRefuse); },
              ThrowsInternalError<ClientException>(
                  20011, 0, "find_device_by_id: device is inactive: " + hexEncodeUnchecked(kB)));
  EXPECT_THAT(
      [&] { state.find_device_by_id(JBDeviceID(kC), ShouldAllowRevoked::kAllow); },
      ThrowsInternalError<ClientException>(
          20011, 0,
          "find_device_by_id: sigchain device not found with id: " + hexEncodeUnchecked(kC)));
}

TEST(UserSigchainState, LookupBySigningKidHonoursRevocationAndRotation) {
  client::UserChainState message = UserChain({{1, kA, 1}, {2, kB, 1, false}});
  // Device a rotated once: its first key is expired.
  client::UserSigchainDeviceEntry& a = (*message.mutable_devices())[1];
  *a.add_expired_keys() = a.keys();
  a.mutable_keys()->mutable_signing()->set_key_bytes(SigningKid(kA, 1));
  const State state(message);

  EXPECT_EQ(
      state.find_device_by_signing_kid(Kid(SigningKid(kA, 1)), ShouldAllowRevoked::kRefuse).first,
      1u);
  EXPECT_EQ(state.find_device_by_signing_kid(Kid(SigningKid(kA)), ShouldAllowRevoked::kAllow).first,
            1u);
  EXPECT_EQ(state.find_device_by_signing_kid(Kid(SigningKid(kB)), ShouldAllowRevoked::kAllow).first,
            2u);
  for (const std::string& refused : {SigningKid(kA), SigningKid(kB)}) {
    EXPECT_THAT(
        [&] { state.find_device_by_signing_kid(Kid(refused), ShouldAllowRevoked::kRefuse); },
        ThrowsInternalError<ClientException>(
            20011, 0,
            "find_device_by_signing_kid: device not found with kid: " +
                hexEncodeUnchecked(refused)));
  }
}

TEST(UserSigchainState, LatestDeviceMayBeRevokedAndStabilityComparesClassesOnly) {
  // c, added last and revoked, stays the latest device; a was approved into
  // class 1, b is in its own class 2.
  const State state(UserChain({{1, kA, 1}, {2, kB, 2}, {3, kC, 3, false}}));
  EXPECT_EQ(state.latest_device().seqno().seqno(), 3u);
  EXPECT_EQ(state.max_active_device_seqno(), 2u);
  EXPECT_FALSE(state.is_stable(DevId(kA)));
  EXPECT_TRUE(state.is_stable(DevId(kC)));
  EXPECT_TRUE(state.has_reviewed(DevId(kB), DevId(kA)));
  EXPECT_FALSE(state.has_reviewed(DevId(kA), DevId(kB)));
  EXPECT_EQ(state.approval_class(DevId(kC)), 3u);
}

TEST(UserSigchainState, ApprovalClassesCountActiveDevicesOnce) {
  EXPECT_EQ(State(UserChain({{1, kA, 1}, {2, kB, 1}})).GetApprovalClassCount(), 1u);
  EXPECT_EQ(State(UserChain({{1, kA, 1}, {2, kB, 2}})).GetApprovalClassCount(), 2u);
  EXPECT_EQ(State(UserChain({{1, kA, 1}, {2, kB, 2, false}})).GetApprovalClassCount(), 1u);
}

TEST(UserSigchainState, LockdownDecidesWhoShouldHoldTheLatestKey) {
  const std::vector<jexobase::testing::DeviceSpec> devices = {
      {1, kA, 1}, {2, kB, 2}, {3, kC, 2, false}};
  const State open(UserChain(devices));
  EXPECT_THAT(open.GetDeviceIDsWithLatestPUK(),
              UnorderedElementsAre(JBDeviceID(kA), JBDeviceID(kB)));
  const State locked(UserChain(devices, 2));
  EXPECT_EQ(locked.LockdownModeApprovalClass(), std::optional<uint64_t>(2));
  EXPECT_THAT(locked.GetDeviceIDsWithLatestPUK(), UnorderedElementsAre(JBDeviceID(kB)));
  EXPECT_FALSE(locked.ShouldHaveLatestPUK(locked.GetDevices().at(1)));
  EXPECT_FALSE(locked.ShouldHaveLatestPUK(locked.GetDevices().at(3)));
}

TEST(UserSigchainState, TrustForATailFollowsTheLatestDeviceThen) {
  // Link 1 added a (class 1), link 2 added b (class 2, not yet approved),
  // link 3 added no device.
  client::UserChainState message = UserChain({{1, kA, 1}, {2, kB, 2}});
  AddLinkHashes(message, 3);
  const State state(message);

  EXPECT_EQ(state.latest_device_for_tail(HashOf(1))->seqno().seqno(), 1u);
  EXPECT_EQ(state.latest_device_for_tail(HashOf(3))->seqno().seqno(), 2u);
  EXPECT_THAT([&] { state.latest_device_for_tail(HashOf(9)); },
              ThrowsInternalError<ClientException>(1, 37, HasSubstr("GetSeqnoFor")));

  // At tail 1 only a existed, in class 1.
  EXPECT_TRUE(state.ContactSyncTrusts(HashOf(1), DevId(kA)));
  EXPECT_FALSE(state.ContactSyncTrusts(HashOf(1), DevId(kB)));
  EXPECT_TRUE(state.ContactSyncTrusts(HashOf(3), DevId(kB)));
  EXPECT_FALSE(state.ContactSyncTrusts(HashOf(9), DevId(kA)));
  EXPECT_FALSE(state.VerifyAttestationForDevice(HashOf(1), DevId(kB)));
  EXPECT_TRUE(state.VerifyAttestationForDevice(HashOf(2), DevId(kB)));

  // b is stable and newer than the latest device as of tail 1.
  EXPECT_TRUE(state.ShouldUpdateAttestationDeviceOnly(HashOf(1), DevId(kB)));
  EXPECT_FALSE(state.ShouldUpdateAttestationDeviceOnly(HashOf(1), DevId(kA)));
  EXPECT_FALSE(state.ShouldUpdateAttestationDeviceOnly(HashOf(3), DevId(kB)));
  EXPECT_THAT([&] { state.ContactSyncTrusts(HashOf(1), DevId(kC)); },
              ThrowsInternalError<ClientException>(20011, 0, HasSubstr("not found with id")));

  client::UserChainState revoked = message;
  (*revoked.mutable_devices())[1].set_active(false);
  EXPECT_FALSE(State(revoked).ContactSyncTrusts(HashOf(1), DevId(kA)));
  EXPECT_TRUE(State(revoked).VerifyAttestationForDevice(HashOf(1), DevId(kA)));
}

TEST(UserSigchainState, PublicHalvesOfEveryGeneration) {
  client::UserChainState message = UserChain({{1, kA, 1}, {3, kB, 3}});
  message.add_puks()->CopyFrom(ForgePukEntry(ForgePuk(1).advert, 1, 1));
  message.add_puks()->CopyFrom(ForgePukEntry(ForgePuk(2).advert, 4, 3));
  const State state(message);

  EXPECT_EQ(state.GetNumPUKs(), 2);
  EXPECT_EQ(state.GetNextPUKGeneration(), 3u);
  const std::vector<PUKPublicHalf> halves = state.GetPUKs();
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[1].Generation(), 2u);
  EXPECT_EQ(halves[1].GetSeqno(), 4u);
  EXPECT_EQ(halves[1].GetLatestSeqnoWithAccess(), 3u);
  const std::string app_key_2 = ForgePuk(2).advert.annex_1().application_key(2).key_bytes();
  const auto key = halves[1].ApplicationEncryptionKey(SigchainAppKeyIndex::APPLICATION_2);
  EXPECT_EQ(std::string(key.begin(), key.end()), app_key_2);

  EXPECT_FALSE(state.GetPUKPublicHalf(0));
  EXPECT_FALSE(state.GetPUKPublicHalf(3));
  EXPECT_EQ(state.GetPUKPublicHalf(2)->GetSeqno(), state.GetLatestPUKPublicHalf()->GetSeqno());
  EXPECT_EQ(state.GetPUKPublicHalf(2)->EncryptionKey(),
            state.GetLatestPUKPublicHalf()->EncryptionKey());

  EXPECT_EQ(state.GetEarliestAccessiblePUK(1)->Generation(), 1u);
  EXPECT_EQ(state.GetEarliestAccessiblePUK(2)->Generation(), 2u);
  EXPECT_FALSE(state.GetEarliestAccessiblePUK(4));
}

TEST(UserSigchainState, PublicHalfRefusesAKeyOfTheWrongLength) {
  client::PerUserKeyEntry entry = ForgePukEntry(ForgePuk(1).advert, 1, 1);
  entry.mutable_email_encryption()->mutable_key_bytes()->pop_back();
  EXPECT_THROW(PUKPublicHalf(1, entry), jexobox::CryptoException);
  client::PerUserKeyEntry no_apps = ForgePukEntry(ForgePuk(1).advert, 1, 1);
  no_apps.clear_application_encryption();
  EXPECT_THROW(PUKPublicHalf(1, no_apps).ApplicationEncryptionKey(SigchainAppKeyIndex::EMAIL),
               std::out_of_range);
}

TEST(UserSigchainState, AccessibleKeysStartAtTheDevicesApproval) {
  // Generation 1 at seqno 1, generation 2 at seqno 3; b was added at 3 and
  // is in class 3, d added at 5 and not yet approved.
  client::UserChainState message =
      UserChain({{1, kA, 1}, {3, kB, 3}, {5, kC, 5}, {6, "device-d-0000004", 1, false}});
  message.add_puks()->CopyFrom(ForgePukEntry(ForgePuk(1).advert, 1, 1));
  message.add_puks()->CopyFrom(ForgePukEntry(ForgePuk(2).advert, 3, 3));
  for (uint32_t g : {1u, 2u}) {
    client::PerUserKeyFull secret;
    secret.set_seed(ForgePuk(static_cast<uint8_t>(g)).seed);
    secret.mutable_ad()->mutable_g()->set_generation(g);
    (*message.mutable_puk_secrets())[g] = secret;
  }
  const State state(message);

  EXPECT_THAT(state.GetPUKWithSeedGenerations(), ElementsAre(1u, 2u));
  EXPECT_FALSE(state.GetPUKWithSeed(3));
  EXPECT_EQ(state.GetAccessiblePUKs(JBDeviceID(kA), false).size(), 2u);
  const std::vector<PUK> for_b = state.GetAccessiblePUKs(JBDeviceID(kB), false);
  ASSERT_EQ(for_b.size(), 1u);
  EXPECT_EQ(for_b[0].Generation().generation(), 2u);
  EXPECT_TRUE(state.GetAccessiblePUKs(JBDeviceID(kC), false).empty());
  EXPECT_THAT([&] { state.GetAccessiblePUKs(JBDeviceID("device-d-0000004"), false); },
              ThrowsInternalError<ClientException>(20011, 0, HasSubstr("device is inactive")));
  EXPECT_EQ(state.GetAccessiblePUKs(JBDeviceID("device-d-0000004"), true).size(), 2u);

  client::UserChainState missing = message;
  missing.mutable_puk_secrets()->erase(2);
  EXPECT_THAT([&] { State(missing).GetAccessiblePUKs(JBDeviceID(kB), false); },
              ThrowsInternalError<ClientException>(
                  2, 123, "GetAccessiblePUKs: missing PUK gen=2, expected it to be accessible"));
}

TEST(UserSigchainState, EscrowDeviceAndItsKey) {
  client::UserChainState message = UserChain({{1, kA, 1}, {2, kB, 1}});
  EXPECT_FALSE(State(message).GetActiveEscrowDevice());
  message.mutable_escrow_device_seqno()->set_seqno(2);
  EXPECT_EQ(State(message).GetActiveEscrowDevice()->device_id().device_id(), kB);

  const std::string missing_key_text =
      "GetEscrowDeviceKey: Escrow device key is not available: ProtoAt: given key is not found "
      "in ProtoMap GetEscrowDeviceKey";
  EXPECT_THAT([&] { State(message).GetEscrowDeviceKey(2); },
              ThrowsInternalError<ClientException>(1, 123, missing_key_text));
  (*message.mutable_escrow_device_keys())[2] = "not a device key";
  EXPECT_THAT([&] { State(message).GetEscrowDeviceKey(2); },
              ThrowsInternalError<ClientException>(
                  1, 123, HasSubstr("GetEscrowDeviceKey: Escrow device key is not available: ")));
  const DeviceKey escrow_key = ForgeBoxDeviceKey(9);
  const std::vector<uint8_t> stored = escrow_key.Serialize();
  (*message.mutable_escrow_device_keys())[2] = std::string(stored.begin(), stored.end());
  EXPECT_EQ(State(message).GetEscrowDeviceKey(2).PublicEncryptionKey(),
            escrow_key.PublicEncryptionKey());

  message.mutable_escrow_device_seqno()->set_seqno(5);
  EXPECT_THAT([&] { State(message).GetActiveEscrowDevice(); },
              ThrowsInternalError<ClientException>(1, 0, HasSubstr("GetActiveEscrowDevice")));
}

TEST(UserSigchainState, EmailHistoryAndAccountDetails) {
  State state(UserChain({{1, kA, 1}}));
  raradiver::v1::Seqno seqno;
  seqno.set_seqno(1);
  raradiver::v1::UTCTime time;
  time.set_time(1700000001);
  raradiver::v1::Epno epno;
  epno.set_number(4);
  google::protobuf::RepeatedPtrField<raradiver::v1::EmailDetailsPreimage> preimages;
  preimages.Add()->mutable_value()->set_email("alice@example.com");
  preimages.Add()->mutable_value()->set_email("ignored@example.com");
  state.update_email_details(seqno, time, epno, preimages);
  EXPECT_EQ(state.get_email(), "alice@example.com");
  EXPECT_TRUE(state.has_email_preimage());
  EXPECT_TRUE(state.has_new_email(0));
  EXPECT_FALSE(state.has_new_email(1));
  EXPECT_EQ(state.get_email_details().epno().number(), 4u);

  seqno.set_seqno(2);
  state.update_email_details(seqno, time, epno, {});
  EXPECT_EQ(state.get_historical_email_details().size(), 2);
  EXPECT_FALSE(state.has_email_preimage());
  EXPECT_EQ(state.get_email(), "");
  seqno.set_seqno(3);
  state.update_email_details(seqno, time, epno, preimages);
  state.clear_recent_email_details();
  EXPECT_EQ(state.get_email(), "");
  EXPECT_EQ(state.get_historical_email_details().Get(0).email_details().email(),
            "alice@example.com");

  raradiver::v1::AccountMemberDetails details;
  details.mutable_account_id()->set_id("acct");
  state.update_account_member_details(seqno, time, epno, details);
  EXPECT_TRUE(state.has_new_account(2));
  EXPECT_FALSE(state.has_new_account(3));
  EXPECT_EQ(state.get_account_member_details().account_member_details().account_id().id(), "acct");
  seqno.set_seqno(5);
  state.clear_account_member_details(seqno);
  EXPECT_FALSE(state.get_account_member_details().has_account_member_details());
  EXPECT_TRUE(state.has_new_account(4));
  EXPECT_EQ(state.get_account_member_details().time().time(), 1700000001);
}

TEST(UserSigchainState, MapPuts) {
  State state(UserChain({{1, kA, 1}}));
  client::UserSigchainDeviceEntry entry = state.GetDevices().at(1);
  entry.set_key_generation(2);
  state.PutDeviceMap(DeviceLookup(1, entry));
  EXPECT_EQ(state.GetDevices().at(1).key_generation(), 2u);
  raradiver::v1::Seqno seqno;
  seqno.set_seqno(4);
  state.PutDeviceMap(seqno, entry);
  EXPECT_EQ(state.GetDevices().size(), 2u);
  raradiver::v1::Version version;
  version.set_version(3);
  state.putDeviceNameVersionMap("laptop", version);
  EXPECT_EQ(state.GetDeviceNameVersionOrZero("laptop"), 3u);
  EXPECT_EQ(state.GetDeviceNameVersionOrZero("phone"), 0u);
}

}  // namespace
}  // namespace jexobase::user_sigchain
