// The meeting schema's common form: type names, which types refuse WOOF,
// presence against the digest, unknown fields, parse failures, and the worked
// encodings of key packs, meeting seeds, per-packet key seeds, feature flags
// and the device and identity records.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/identity_announcement.pb.h"
#include "client/meeting.pb.h"
#include "client/meeting_crypto.pb.h"
#include "client/meeting_lite_keys.pb.h"
#include "client/webinar_keys.pb.h"
#include "core/proto_parse.h"
#include "core/protobuf_parse_exception.h"
#include "raradiver/schema_test_support.h"
#include "raradiver/woof_refusal_test_support.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/woof/annex_digest.h"

namespace jexobase {
namespace {

using schema_test::Bytes;
using schema_test::ExpectDefaultsUnhashed;
using schema_test::ExpectWoof;
using schema_test::Parse;
using schema_test::Sha256;
using schema_test::ToHex;
using schema_test::Wire;
using schema_test::WoofHash;

TEST(MeetingSchemaTest, HashedTypesHashTheEmptyMessageAsTheEmptyMap) {
  using namespace client;
  schema_test::ExpectEmptyWoofTypes<
      ParticipantKeyPackMapping, MeetingSeed, MeetingSeedMetaMaterial, MeetingSeedMetadata,
      ParticipantKeyPack, CiphertextWithGeneration, LPLMemberProfile, LPLMember, LPLPastMember,
      LPLState, LPLPastMemberAnnex1, LPLStateAnnex1, LPLHeartbeatDataAnnex1, LPLLinkHash,
      LPLBinding, LPLHeartbeatData, LPLHeartbeatSigMaterial, LPLHeartbeat, LPLChainLink,
      MeetingLockRequestSigMaterialTransport, MeetingLockRequestSigMaterial, MeetingLockRequest,
      MeetingLockRejectionSigMaterialTransport, MeetingLockRejectionSigMaterial,
      MeetingRejectionSigMaterialTransport, MeetingRejectionSigMaterial,
      PerPacketKeySeedMetaMaterial, PerPacketKeySeedBox, BackupKeyAssociatedData,
      SigchainFingerprintHashMaterial, SigchainFingerprintHashMaterial_SigchainTailWithType,
      MeetingSeedLiteAAD, MeetingLockStateLiteTransport, MeetingLockStateLiteSigMat,
      WebinarCPaceAssociatedData, SessionKeyWOOF, MeshMeetingSenderSignatureWOOF>(
      {"client.ParticipantKeyPackMapping",
       "client.MeetingSeed",
       "client.MeetingSeedMetaMaterial",
       "client.MeetingSeedMetadata",
       "client.ParticipantKeyPack",
       "client.CiphertextWithGeneration",
       "client.LPLMemberProfile",
       "client.LPLMember",
       "client.LPLPastMember",
       "client.LPLState",
       "client.LPLPastMemberAnnex1",
       "client.LPLStateAnnex1",
       "client.LPLHeartbeatDataAnnex1",
       "client.LPLLinkHash",
       "client.LPLBinding",
       "client.LPLHeartbeatData",
       "client.LPLHeartbeatSigMaterial",
       "client.LPLHeartbeat",
       "client.LPLChainLink",
       "client.MeetingLockRequestSigMaterialTransport",
       "client.MeetingLockRequestSigMaterial",
       "client.MeetingLockRequest",
       "client.MeetingLockRejectionSigMaterialTransport",
       "client.MeetingLockRejectionSigMaterial",
       "client.MeetingRejectionSigMaterialTransport",
       "client.MeetingRejectionSigMaterial",
       "client.PerPacketKeySeedMetaMaterial",
       "client.PerPacketKeySeedBox",
       "client.BackupKeyAssociatedData",
       "client.SigchainFingerprintHashMaterial",
       "client.SigchainFingerprintHashMaterial.SigchainTailWithType",
       "client.MeetingSeedLiteAAD",
       "client.MeetingLockStateLiteTransport",
       "client.MeetingLockStateLiteSigMat",
       "client.WebinarCPaceAssociatedData",
       "client.SessionKeyWOOF",
       "client.MeshMeetingSenderSignatureWOOF"});
}

TEST(MeetingSchemaTest, DisabledTypesRefuseBeforeFeedingTheHasher) {
  using namespace client;
  schema_test::ExpectWoofDisabledTypes<
      MeetingLockRejection, MeetingRejectionRequest, FeatureFlags, SavedEphemeralDeviceKeys,
      IdentitySharingToken, IdpDetailsInSecretStore, DeviceSecretStorage, ParticipantKeyPackLite,
      MeetingSeedLite, MeetingLockStateLite, WebinarEncryptionKey, WebinarEncryptionKeyFingerprint,
      WebinarCPaceAuthMessage, WebinarCPaceAuthResponse, WebinarEncryptionKeyRequest,
      WebinarEncryptionKeyResponse, MeetingCryptoMessage, MeetingCryptoMessageEnableMeshSenderSigs,
      MeetingCryptoMessageSetRole, MeetingCryptoMessageSetOthersPublicSigningKey,
      MeetingCryptoMessageLeaveMeeting, MeetingCryptoMessageSkipSenderSigCheck,
      MeetingCryptoMessageResetSenderSigCheck, MeetingCryptoMessageE2EEMeetingKey>(
      {"client.MeetingLockRejection",
       "client.MeetingRejectionRequest",
       "client.FeatureFlags",
       "client.SavedEphemeralDeviceKeys",
       "client.IdentitySharingToken",
       "client.IdpDetailsInSecretStore",
       "client.DeviceSecretStorage",
       "client.ParticipantKeyPackLite",
       "client.MeetingSeedLite",
       "client.MeetingLockStateLite",
       "client.WebinarEncryptionKey",
       "client.WebinarEncryptionKeyFingerprint",
       "client.WebinarCPaceAuthMessage",
       "client.WebinarCPaceAuthResponse",
       "client.WebinarEncryptionKeyRequest",
       "client.WebinarEncryptionKeyResponse",
       "client.MeetingCryptoMessage",
       "client.MeetingCryptoMessageEnableMeshSenderSigs",
       "client.MeetingCryptoMessageSetRole",
       "client.MeetingCryptoMessageSetOthersPublicSigningKey",
       "client.MeetingCryptoMessageLeaveMeeting",
       "client.MeetingCryptoMessageSkipSenderSigCheck",
       "client.MeetingCryptoMessageResetSenderSigCheck",
       "client.MeetingCryptoMessageE2EEMeetingKey"});

  // A filled message refuses just the same.
  client::FeatureFlags flags;
  (*flags.mutable_flags())["ratchet"] = true;
  schema_test::ExpectWoofRefused(flags, "client.FeatureFlags");
}

TEST(MeetingSchemaTest, DefaultValuesChangeTheWireFormNotTheDigest) {
  ExpectDefaultsUnhashed<client::MeetingSeed>("0a00 1000 1800", [](auto& m) {
    m.set_seed("");
    m.set_generation(0);
    m.set_use_immediately(false);
  });
  ExpectDefaultsUnhashed<client::LPLPastMember>("0a00 2000 7a00", [](auto& m) {
    m.set_user_id("");
    m.set_node_id(0);
    m.set_spare_bytes("");
  });
  ExpectDefaultsUnhashed<client::LPLStateAnnex1>("f00100 b20400", [](auto& m) {
    m.set_reserved_int32_30(0);
    m.set_reserved_string_70("");
  });
  ExpectDefaultsUnhashed<client::SessionKeyWOOF>("2000",
                                                 [](auto& m) { m.set_session_selector(0); });

  // A present but empty sub-message is hashed (key and a0); an absent one is
  // not.
  client::MeetingSeedMetadata metadata;
  metadata.mutable_spare_fields_broken_do_not_use();
  EXPECT_EQ(ToHex(Wire(metadata)), "7200");
  ExpectWoof(metadata, "a1 0e a0");
}

TEST(MeetingSchemaTest, UnknownFieldsReserialiseAndNeverHash) {
  // Field 5 of the heartbeat data (not in the message), a varint field 31
  // and a bytes field 100, after the known field 2.
  const std::string wire = Bytes("1007 2809 f80105 a2060268 69");
  const auto data = Parse<client::LPLHeartbeatData>(wire);
  EXPECT_EQ(data.version(), 7u);
  EXPECT_EQ(Wire(data), wire);
  ExpectWoof(data, "a1 0207");

  // Known fields come first on the way out, unknown ones after them in the
  // order they arrived.
  const auto reordered = Parse<client::LPLHeartbeatData>(Bytes("2809 1007"));
  EXPECT_EQ(ToHex(Wire(reordered)), "10072809");

  // A known number with another wire type is not an error: it lands among
  // the unknown fields and leaves the field unset.
  const auto mistyped = Parse<client::MeetingSeed>(Bytes("1a0100 1005"));
  EXPECT_FALSE(mistyped.has_use_immediately());
  EXPECT_EQ(mistyped.generation(), 5u);
  EXPECT_EQ(ToHex(Wire(mistyped)), "10051a0100");
  ExpectWoof(mistyped, "a1 0205");
}

TEST(MeetingSchemaTest, ZeroAndEndGroupTagsFailTheParseNamingTheType) {
  struct Case {
    const char* hex;
    std::function<void(const std::string&)> parse;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"1001 0000", [](const std::string& b) { protoParseFromString<client::MeetingSeed>(b); },
       "client.MeetingSeed"},
      {"0c", [](const std::string& b) { protoParseFromString<client::MeetingSeed>(b); },
       "client.MeetingSeed"},
      // Inside a nested message: the state annex of a link's state.
      {"0a04 3202 0000",
       [](const std::string& b) { protoParseFromString<client::LPLChainLink>(b); },
       "client.LPLChainLink"},
      {"0a03 3201 0c", [](const std::string& b) { protoParseFromString<client::LPLChainLink>(b); },
       "client.LPLChainLink"},
      {"12 02 0a00 00",
       [](const std::string& b) { protoParseFromString<client::MeetingCryptoMessage>(b); },
       "client.MeetingCryptoMessage"},
      // A length running past the end.
      {"0a05 72", [](const std::string& b) { protoParseFromString<client::FeatureFlags>(b); },
       "client.FeatureFlags"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { c.parse(Bytes(c.hex)); },
                testing_util::ThrowsInternalError<ProtobufParseException>(
                    6001, 2, std::string("parsing message error: ") + c.type))
        << c.hex;
  }
}

TEST(MeetingSchemaTest, KeyPacksAndSeeds) {
  client::MeetingSeed seed;
  seed.set_seed(std::string(32, '\x11'));
  seed.set_generation(2);
  seed.set_use_immediately(false);
  EXPECT_EQ(ToHex(Wire(seed)), "0a20" + std::string(64, '1') + "1002" + "1800");
  ExpectWoof(seed, "a2 015820" + std::string(64, '1') + "0202");

  client::MeetingSeedMetaMaterial material;
  material.set_meeting_id("m");
  material.set_meeting_uuid("u");
  material.set_sender_meeting_user_id("\x01");
  material.set_recipient_meeting_user_id("\x02");
  ExpectWoof(material, "a4 01616d 026175 034101 044102");
  material.set_meeting_id("");
  ExpectWoof(material, "a3 026175 034101 044102");

  client::MeetingSeedMetadata metadata;
  metadata.set_generation(0);
  EXPECT_EQ(ToHex(Wire(metadata)), "0800");
  ExpectWoof(metadata, "a0");

  // A mapping's hash of the wrong length is its reader's concern.
  client::ParticipantKeyPackMapping mapping;
  mapping.set_key_pack_hash(std::string(31, '\x07'));
  ExpectWoof(mapping, "a1 01581f" + ToHex(mapping.key_pack_hash()));

  client::ParticipantKeyPack pack;
  pack.mutable_device_key_announcement();
  ExpectWoof(pack, "a1 01a0");
}

// The posted key pack read as the schema's pack without annex: the annex
// goes to the unknown fields, and the digest is the one its mapping carries,
// whatever fields 14 and 15 of the posted pack hold.
TEST(MeetingSchemaTest, PostedKeyPackParsesAsThePackWithoutAnnex) {
  client::ParticipantKeyPackP2 posted;
  posted.mutable_device_key_announcement()->set_user_id("user");
  posted.mutable_device_key_announcement()->mutable_lifespan()->set_end(9);
  posted.mutable_encryption_key_announcement()->set_signature(std::string(64, '\x05'));
  posted.set_hardware_id("hw");
  posted.set_meeting_user_id("\x10\x11");
  posted.set_unique_id(1u << 24);
  posted.mutable_annex_1()->mutable_identity_announcement()->set_signature("s");
  storeAnnex1Digest(posted);

  client::ParticipantKeyPackP2 naming;
  naming.mutable_device_key_announcement()->CopyFrom(posted.device_key_announcement());
  naming.mutable_encryption_key_announcement()->CopyFrom(posted.encryption_key_announcement());
  naming.set_hardware_id(posted.hardware_id());
  naming.set_meeting_user_id(posted.meeting_user_id());
  naming.set_unique_id(posted.unique_id());
  client::ParticipantKeyPackMapping mapping;
  mapping.set_key_pack_hash(schema_test::AsString(WoofHash(naming)));

  const auto pack = Parse<client::ParticipantKeyPack>(Wire(naming));
  EXPECT_EQ(schema_test::AsString(WoofHash(pack)), mapping.key_pack_hash());

  // The posted bytes themselves: fields 1 to 5 read, the annex kept as
  // unknown (and written back after field 15), the annex digest in field 15
  // hashed as the pack's spare bytes.
  const auto whole = Parse<client::ParticipantKeyPack>(Wire(posted));
  EXPECT_EQ(whole.hardware_id(), "hw");
  EXPECT_EQ(whole.unique_id(), 1u << 24);
  EXPECT_EQ(Wire(Parse<client::ParticipantKeyPackP2>(Wire(whole))), Wire(posted));
  client::ParticipantKeyPack without_spares = whole;
  without_spares.clear_spare_bytes();
  EXPECT_EQ(schema_test::AsString(WoofHash(without_spares)), mapping.key_pack_hash());
}

TEST(MeetingSchemaTest, PerPacketKeySeedsAndFeatureFlags) {
  client::PerPacketKeySeedMetaMaterial material;
  material.set_meeting_id("m");
  material.set_meeting_uuid("u");
  material.set_meeting_user_id("\x01\x02");
  // Field 3 is text, headed 0x62, not 0x42.
  ExpectWoof(material, "a3 01616d 026175 03620102");
  material.set_meeting_user_id(std::string(24, 'x'));
  ExpectWoof(material, "a3 01616d 026175 037818" + ToHex(std::string(24, 'x')));
  material.set_meeting_user_id("");
  ExpectWoof(material, "a2 01616d 026175");

  client::PerPacketKeySeedBox box;
  box.set_generation(0);
  EXPECT_EQ(ToHex(Wire(box)), "1000");
  ExpectWoof(box, "a0");
  box.set_generation(300);
  ExpectWoof(box, "a1 0219012c");

  client::FeatureFlags flags;
  EXPECT_EQ(Wire(flags), "");
  (*flags.mutable_flags())["ratchet"] = true;
  EXPECT_EQ(ToHex(Wire(flags)),
            "0a0b0a0772617463686574"
            "1001");
  (*flags.mutable_flags())["ratchet"] = false;
  EXPECT_EQ(ToHex(Wire(flags)),
            "0a0b0a0772617463686574"
            "1000");

  // The last entry of a key wins; an entry with only a key reads false.
  EXPECT_FALSE(Parse<client::FeatureFlags>(Bytes("0a0b0a07726174636865741001"
                                                 "0a0b0a07726174636865741000"))
                   .flags()
                   .at("ratchet"));
  const auto key_only = Parse<client::FeatureFlags>(Bytes("0a090a0772617463686574"));
  ASSERT_EQ(key_only.flags().count("ratchet"), 1u);
  EXPECT_FALSE(key_only.flags().at("ratchet"));
}

TEST(MeetingSchemaTest, DeviceAndIdentityRecords) {
  client::BackupKeyAssociatedData ad;
  ad.set_version(1);
  ad.set_user_id("uid");
  ad.mutable_cloud_id()->set_id(0);
  ExpectWoof(ad, "a3 0101 0243756964 03a0");
  ad.mutable_cloud_id()->set_id(300);
  ExpectWoof(ad, "a3 0101 0243756964 03a10119012c");

  client::IdentitySharingToken token;
  token.mutable_id_visibility();
  token.set_tag(std::string(32, '\x01'));
  EXPECT_EQ(ToHex(Wire(token)), "0a001220" + ToHex(token.tag()));
  // The tag is keyed over the digest of the empty visibility.
  EXPECT_EQ(ToHex(WoofHash(token.id_visibility())), ToHex(Sha256(Bytes("a0"))));

  client::SavedEphemeralDeviceKeys keys;
  EXPECT_EQ(Wire(keys), "");
  keys.add_keys("a");
  keys.add_keys("");
  EXPECT_EQ(ToHex(Wire(keys)), ToHex(Bytes("0a0161 0a00")));

  client::DeviceSecretStorage storage;
  storage.set_device_key("k");
  storage.set_device_id("d");
  EXPECT_EQ(ToHex(Wire(storage)), ToHex(Bytes("0a016b 120164")));

  client::IdpDetailsInSecretStore idp;
  idp.set_login_email("e");
  idp.set_adn("a");
  idp.set_idp_domain("i");
  EXPECT_EQ(ToHex(Wire(idp)), ToHex(Bytes("0a0165 120161 1a0169")));
}

TEST(MeetingSchemaTest, FingerprintMaterial) {
  const std::string label = "Jexobase-2-ClientOnly-Hash-UserFingerprint";
  ASSERT_EQ(label.size(), 42u);
  const std::string h1(32, '\xa1');
  const std::string h3(32, '\xa3');
  client::SigchainFingerprintHashMaterial material;
  material.set_label(label);
  auto* user = material.add_tails();
  user->set_chain_type(1);
  user->set_tail_hash(h1);
  ExpectWoof(material, "a2 01782a" + ToHex(label) + "0281 a20101025820" + ToHex(h1));
  auto* account = material.add_tails();
  account->set_chain_type(3);
  account->set_tail_hash(h3);
  ExpectWoof(material, "a2 01782a" + ToHex(label) + "0282 a20101025820" + ToHex(h1) +
                           "a20103025820" + ToHex(h3));

  // A chain type of 0 leaves key 1 out; a negative one is a CBOR negative.
  client::SigchainFingerprintHashMaterial_SigchainTailWithType tail;
  tail.set_chain_type(0);
  tail.set_tail_hash("h");
  ExpectWoof(tail, "a1 024168");
  tail.set_chain_type(-25);
  ExpectWoof(tail, "a2 013818 024168");
}

}  // namespace
}  // namespace jexobase
