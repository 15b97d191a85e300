// The e-mail crypto schema's common form and its identifier messages: type
// names, which types refuse WOOF, presence against the digest, unknown
// fields, field order on the wire, CBOR heads and the worked encodings of
// entity ids, key ids, public keys, signing key ids and entity snapshots.

#include <gtest/gtest.h>

#include <string>

#include "core/proto_parse.h"
#include "core/protobuf_parse_exception.h"
#include "email_crypto/email_crypto.pb.h"
#include "email_crypto/manifest.pb.h"
#include "raradiver/schema_test_support.h"
#include "raradiver/woof_refusal_test_support.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using schema_test::Bytes;
using schema_test::ExpectDefaultsUnhashed;
using schema_test::ExpectWoof;
using schema_test::Parse;
using schema_test::ToHex;
using schema_test::Wire;
using schema_test::WoofHash;

TEST(EmailCryptoMessagesTest, HashedTypesHashTheEmptyMessageAsTheEmptyMap) {
  using namespace email_crypto;
  schema_test::ExpectEmptyWoofTypes<EntityID, EmailKID, X25519PublicKey, SigningKID, EntitySnapshot,
                                    RecipientBoxes, RecipientBoxes_RecipientBox, Manifest,
                                    Manifest_Entry, RecipientSigMaterial,
                                    RecipientSigMaterialTransport, RecipientCommitmentSigMaterial,
                                    RecipientSigchainAccessTokenSigmat>(
      {"email_crypto.EntityID", "email_crypto.EmailKID", "email_crypto.X25519PublicKey",
       "email_crypto.SigningKID", "email_crypto.EntitySnapshot", "email_crypto.RecipientBoxes",
       "email_crypto.RecipientBoxes.RecipientBox", "email_crypto.Manifest",
       "email_crypto.Manifest.Entry", "email_crypto.RecipientSigMaterial",
       "email_crypto.RecipientSigMaterialTransport", "email_crypto.RecipientCommitmentSigMaterial",
       "email_crypto.RecipientSigchainAccessTokenSigmat"});
}

// The secrets have no canonical form either, so no digest of key material
// can be made by mistake.
TEST(EmailCryptoMessagesTest, DisabledTypesRefuseBeforeFeedingTheHasher) {
  using namespace email_crypto;
  schema_test::ExpectWoofDisabledTypes<
      ManifestCiphertextTransport, ManifestCiphertextTransport_Secrets,
      ManifestCiphertextTransport_Secrets_EntryForPasswordEncryption,
      RecipientBoxes_RecipientKeyBox, RecipientSigchainAccessTokenTransport>(
      {"email_crypto.ManifestCiphertextTransport",
       "email_crypto.ManifestCiphertextTransport.Secrets",
       "email_crypto.ManifestCiphertextTransport.Secrets.EntryForPasswordEncryption",
       "email_crypto.RecipientBoxes.RecipientKeyBox",
       "email_crypto.RecipientSigchainAccessTokenTransport"});
}

TEST(EmailCryptoMessagesTest, EntityIdEncodings) {
  email_crypto::EntityID id;
  id.set_id("abc");
  id.set_entity_type(3);
  ExpectWoof(id, "a2 01 43 61 62 63 03 03");

  // A present cloud id counts even when it holds nothing.
  id.mutable_cloud_id()->set_id(0);
  ExpectWoof(id, "a3 01 43 61 62 63 02 a0 03 03");
  id.mutable_cloud_id()->set_id(5);
  ExpectWoof(id, "a3 01 43 61 62 63 02 a1 01 05 03 03");

  // So does a present spare-field list without values.
  id.clear_cloud_id();
  id.mutable_spare_fields();
  ExpectWoof(id, "a3 01 43 61 62 63 03 03 0e a0");
  id.mutable_spare_fields()->add_uint64s(1);
  id.set_spare_bytes("x");
  ExpectWoof(id, "a4 01 43 61 62 63 03 03 0e a1 05 81 01 0f 41 78");
}

TEST(EmailCryptoMessagesTest, ByteStringHeadsFollowTheLength) {
  const struct {
    size_t length;
    std::string head;
  } cases[] = {
      {0, ""},  // no entry at all
      {1, "41"},
      {23, "57"},
      {24, "58 18"},
      {255, "58 ff"},
      {256, "59 01 00"},
      {65535, "59 ff ff"},
      {65536, "5a 00 01 00 00"},
  };
  for (const auto& c : cases) {
    email_crypto::EntityID id;
    id.set_id(std::string(c.length, 'q'));
    std::string expected = c.length == 0 ? "a0" : "a1 01 " + c.head + " ";
    for (size_t i = 0; i < c.length; ++i) expected += "71";
    SCOPED_TRACE(c.length);
    ExpectWoof(id, expected);
  }
}

TEST(EmailCryptoMessagesTest, KeyIdGenerationEntries) {
  const struct {
    uint32_t generation;
    std::string encoding;
  } cases[] = {
      {0, "a1 01 02"},
      {1, "a2 01 02 02 01"},
      {23, "a2 01 02 02 17"},
      {24, "a2 01 02 02 18 18"},
      {255, "a2 01 02 02 18 ff"},
      {256, "a2 01 02 02 19 01 00"},
      {65535, "a2 01 02 02 19 ff ff"},
      {65536, "a2 01 02 02 1a 00 01 00 00"},
      {0xffffffff, "a2 01 02 02 1a ff ff ff ff"},
  };
  for (const auto& c : cases) {
    email_crypto::EmailKID kid;
    kid.set_key_type(2);
    kid.set_generation(c.generation);
    SCOPED_TRACE(c.generation);
    ExpectWoof(kid, c.encoding);
  }
}

// Present empty bytes and zero integers go on the wire but not into the
// digest, so the digest equals that of the message without them.
TEST(EmailCryptoMessagesTest, EmptyAndZeroValuesAreSerialisedButNotHashed) {
  ExpectDefaultsUnhashed<email_crypto::EntityID>("0a 00 18 00 7a 00", [](auto& m) {
    m.set_id("");
    m.set_entity_type(0);
    m.set_spare_bytes("");
  });
  ExpectDefaultsUnhashed<email_crypto::EmailKID>("08 00 10 00", [](auto& m) {
    m.set_key_type(0);
    m.set_generation(0);
  });
  ExpectDefaultsUnhashed<email_crypto::SigningKID>("12 00", [](auto& m) { m.set_device_id(""); });

  // Parsed zero values are present too and stay on the wire.
  const auto parsed = Parse<email_crypto::EmailKID>(Bytes("08 00 10 00"));
  EXPECT_TRUE(parsed.has_key_type());
  EXPECT_TRUE(parsed.has_generation());
  EXPECT_EQ(ToHex(Wire(parsed)), "08001000");
}

TEST(EmailCryptoMessagesTest, FieldsAreWrittenInAscendingNumberWhateverTheSettingOrder) {
  email_crypto::EntityID id;
  id.set_spare_bytes("z");
  id.set_entity_type(3);
  id.mutable_cloud_id()->set_id(1);
  id.set_id("abc");
  EXPECT_EQ(ToHex(Wire(id)), ToHex(Bytes("0a 03 61 62 63 12 02 08 01 18 03 7a 01 7a")));
}

// Fields 4 (varint), 9 (bytes) and 16 (bytes) are defined nowhere in the
// schema: the parse keeps them after the known fields and the digest
// ignores them.
TEST(EmailCryptoMessagesTest, UnknownFieldsSurviveARoundTripAndStayOutOfTheDigest) {
  const std::string known = Bytes("0a 03 61 62 63 18 03");
  const std::string unknown = Bytes("20 07 4a 01 ff 82 01 02 68 69");
  const auto id = Parse<email_crypto::EntityID>(Bytes("20 07") + Bytes("0a 03 61 62 63") +
                                                Bytes("4a 01 ff 82 01 02 68 69") + Bytes("18 03"));
  EXPECT_EQ(ToHex(Wire(id)), ToHex(known + unknown));
  ExpectWoof(id, "a2 01 43 61 62 63 03 03");
  EXPECT_EQ(ToHex(Wire(Parse<email_crypto::EntityID>(Wire(id)))), ToHex(known + unknown));
}

TEST(EmailCryptoMessagesTest, RepeatedSingularFields) {
  // A later scalar replaces the earlier one; a later sub-message merges in.
  const auto kid =
      Parse<email_crypto::SigningKID>(Bytes("0a 02 08 01 12 01 61 0a 02 10 05 12 01 62"));
  EXPECT_EQ(kid.kid().key_type(), 1u);
  EXPECT_EQ(kid.kid().generation(), 5u);
  EXPECT_EQ(kid.device_id(), "b");
}

TEST(EmailCryptoMessagesTest, NestedIdentifierEncodings) {
  email_crypto::SigningKID signing;
  signing.mutable_kid()->set_key_type(1);
  signing.mutable_kid()->set_generation(2);
  signing.set_device_id("d");
  ExpectWoof(signing, "a2 01 a2 01 01 02 02 02 41 64");

  email_crypto::X25519PublicKey key;
  key.mutable_kid()->set_key_type(2);
  key.mutable_public_key()->set_key(std::string(32, '\x11'));
  ExpectWoof(key, "a2 01 a1 01 02 02 a1 01 58 20" + std::string(32 * 2, '1'));

  email_crypto::EntitySnapshot snapshot;
  snapshot.mutable_adn()->set_domain("x.y");
  ExpectWoof(snapshot, "a1 02 a1 01 63 78 2e 79");
  snapshot.mutable_user_sigchain_seqno()->set_seqno(300);
  ExpectWoof(snapshot, "a2 01 a1 01 19 01 2c 02 a1 01 63 78 2e 79");
}

TEST(EmailCryptoMessagesTest, WireThatDoesNotParseNamesTheType) {
  EXPECT_THAT(
      [] { protoParseFromString<email_crypto::ManifestCiphertextTransport>(Bytes("42 05 61")); },
      testing_util::ThrowsInternalError<ProtobufParseException>(
          6001, 2, "parsing message error: email_crypto.ManifestCiphertextTransport"));
}

}  // namespace
}  // namespace jexobase
