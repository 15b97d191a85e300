// The signcryption messages: type names and which refuse WOOF, the metadata
// version's entry in the signature transport, the writer's transport as it
// is hashed, the material's empty byte fields, and the item's undefined
// field 2.

#include <gtest/gtest.h>

#include <string>

#include "email/metadata_signcrypt.h"
#include "email/signcrypt_config.h"
#include "email_crypto/signcrypt.pb.h"
#include "raradiver/schema_test_support.h"
#include "raradiver/woof_refusal_test_support.h"
#include "support/simulated_email_users.h"
#include "support/woof_reference_encoder.h"

namespace jexobase {
namespace {

using schema_test::Bytes;
using schema_test::ExpectWoof;
using schema_test::Parse;
using schema_test::ToHex;
using schema_test::Wire;
using schema_test::WoofHash;

TEST(SigncryptMessagesTest, TypeNamesAndWhichRefuseWoof) {
  using namespace email_crypto;
  schema_test::ExpectEmptyWoofTypes<SigncryptSigTransport, SigncryptSigMaterial,
                                    AsymmetricSigncryptSigmatTransport>(
      {"email_crypto.SigncryptSigTransport", "email_crypto.SigncryptSigMaterial",
       "email_crypto.AsymmetricSigncryptSigmatTransport"});
  schema_test::ExpectWoofDisabledTypes<SigncryptEncryptionPayload, SigncryptCiphertextTransport,
                                       AsymmetricSigncryptCiphertextTransport>(
      {"email_crypto.SigncryptEncryptionPayload", "email_crypto.SigncryptCiphertextTransport",
       "email_crypto.AsymmetricSigncryptCiphertextTransport"});
}

TEST(SigncryptMessagesTest, MetadataVersionEntryAndItsAbsence) {
  email_crypto::SigncryptSigTransport transport;
  transport.mutable_encryption_kid()->set_generation(2);
  ExpectWoof(transport, "a1 05 a1 02 02");
  const auto without = WoofHash(transport);

  transport.mutable_spare_fields();
  ExpectWoof(transport, "a2 05 a1 02 02 0e a0");
  EXPECT_NE(ToHex(WoofHash(transport)), ToHex(without));

  transport.mutable_spare_fields()->add_uint64s(1);
  ExpectWoof(transport, "a2 05 a1 02 02 0e a1 05 81 01");
}

// The transport as encrypt_and_sign_metadata writes it: six identifier
// fields and the version, so seven entries, the version last.
TEST(SigncryptMessagesTest, WritersTransportHasSevenEntries) {
  testing::SimulatedEmailUsers users;
  users.AddUser("writer@example.com");
  users.AddUser("holder@example.com");
  const auto item =
      Parse<email_crypto::SigncryptCiphertextTransport>(jxmail::encrypt_and_sign_metadata(
          users.WithSecrets("writer@example.com"), users.WithSecrets("holder@example.com"), "label",
          jxmail::LabelSigncryptConfig));
  const auto& transport = item.sigmat_transport();

  using namespace woof_reference;
  const Schema string_wrapper{"string wrapper", {String(1)}};
  const Schema bytes_wrapper{"bytes wrapper", {woof_reference::Bytes(1)}};
  const Schema unsigned_wrapper{"unsigned wrapper", {Unsigned(1)}};
  const Schema entity_id =
      WithSpares("EntityID", {woof_reference::Bytes(1), Message(2, unsigned_wrapper), Unsigned(3)});
  const Schema kid = WithSpares("EmailKID", {Unsigned(1), Unsigned(2)});
  const Schema signing_kid = WithSpares("SigningKID", {Message(1, kid), woof_reference::Bytes(2)});
  const Schema schema =
      WithSpares("SigncryptSigTransport",
                 {Message(1, entity_id), Message(2, signing_kid), Message(3, string_wrapper),
                  Message(4, entity_id), Message(5, kid), Message(6, string_wrapper)});
  const std::string encoding = Encode(schema, Wire(transport));
  EXPECT_EQ(ToHex(encoding.substr(0, 1)), "a7");
  EXPECT_EQ(ToHex(encoding.substr(encoding.size() - 5)), "0ea1058101");
  EXPECT_EQ(ToHex(WoofHash(transport)), ToHex(schema_test::Sha256(encoding)));
}

TEST(SigncryptMessagesTest, MaterialHashesItsByteFieldsOnlyWhenNotEmpty) {
  email_crypto::SigncryptSigMaterial material;
  material.mutable_associated_data_hash()->set_hash("h");
  material.mutable_signing_key()->set_key("s");
  material.set_symmetric_key("k");
  material.set_padded_metadata("");
  ExpectWoof(material, "a3 01 a1 01 41 68 02 a1 01 41 73 03 41 6b");
  material.set_padded_metadata("p");
  material.set_symmetric_key("");
  ExpectWoof(material, "a3 01 a1 01 41 68 02 a1 01 41 73 04 41 70");
}

TEST(SigncryptMessagesTest, ItemKeepsAnUndefinedFieldTwo) {
  const std::string field_2 = "12 02 68 69";
  const auto item = Parse<email_crypto::AsymmetricSigncryptCiphertextTransport>(
      Bytes("0a 00 " + field_2 + " 1a 00"));
  EXPECT_EQ(item.sigmat_transports_size(), 1);
  EXPECT_EQ(item.ciphertexts_size(), 1);
  EXPECT_EQ(ToHex(Wire(item)), ToHex(Bytes("0a 00 1a 00 " + field_2)));
  const auto again = Parse<email_crypto::AsymmetricSigncryptCiphertextTransport>(Wire(item));
  EXPECT_EQ(ToHex(Wire(again)), ToHex(Wire(item)));
}

}  // namespace
}  // namespace jexobase
