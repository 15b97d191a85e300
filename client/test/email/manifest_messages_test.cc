// The manifest transport, recipient boxes, manifest and the materials bound
// to every box: the transport's wire form, the box's undefined field 3 and
// its refusing field 7, and the worked encodings of the signature materials,
// access-token material, commitment material and manifest.

#include <gtest/gtest.h>

#include <string>

#include "email_crypto/email_crypto.pb.h"
#include "email_crypto/manifest.pb.h"
#include "raradiver/schema_test_support.h"
#include "raradiver/woof_refusal_test_support.h"

namespace jexobase {
namespace {

using schema_test::Bytes;
using schema_test::ExpectWoof;
using schema_test::ExpectWoofRefused;
using schema_test::Parse;
using schema_test::ToHex;
using schema_test::Wire;
using schema_test::WoofHash;

constexpr char kTokenTransport[] = "email_crypto.RecipientSigchainAccessTokenTransport";

// A box for a recipient without an encryption key: fields 1 and 5.
email_crypto::RecipientBoxes_RecipientBox KeylessBox() {
  email_crypto::RecipientBoxes_RecipientBox box;
  box.mutable_recipient_id()->set_id("r");
  box.mutable_recipient_email_address()->set_email("r@x");
  return box;
}
constexpr char kKeylessBoxWire[] = "0a 03 0a 01 72 2a 05 0a 03 72 40 78";
constexpr char kKeylessBoxWoof[] = "a2 01 a1 01 41 72 05 a1 01 63 72 40 78";

// A box for a recipient with an encryption key, with the access token.
email_crypto::RecipientBoxes_RecipientBox SealedBox() {
  email_crypto::RecipientBoxes_RecipientBox box = KeylessBox();
  box.mutable_recipient_encryption_kid()->set_generation(3);
  box.mutable_recipient_public_encryption_key()->set_key("k");
  box.set_sealed_key_box("s");
  box.mutable_recipient_sigchain_access_token()->mutable_signature()->set_sig("g");
  box.mutable_recipient_snapshot()->mutable_adn()->set_domain("x");
  return box;
}

TEST(ManifestMessagesTest, UnsignedTransportWireForm) {
  email_crypto::ManifestCiphertextTransport transport;
  // Set out of order: the wire is in field order all the same.
  transport.set_password_expiration_seconds(0);
  transport.mutable_jtt_root();
  transport.set_manifest_ciphertext("c");
  *transport.mutable_recipient_boxes()->add_boxes() = KeylessBox();
  transport.mutable_ephemeral_sender_public_encryption_key()->set_key("e");
  transport.set_manifest_version(22);
  const std::string unsigned_wire =
      std::string("08 16 32 03 0a 01 65 3a 0e 0a 0c ") + kKeylessBoxWire + " 42 01 63 72 00 78 00";
  EXPECT_EQ(ToHex(Wire(transport)), ToHex(Bytes(unsigned_wire)));

  auto* secrets = transport.mutable_secrets();
  secrets->set_key("k");
  auto* entry = secrets->add_entries();
  entry->mutable_email()->set_email("p@x");
  entry->set_key("q");
  const std::string with_secrets =
      std::string("08 16 32 03 0a 01 65 3a 0e 0a 0c ") + kKeylessBoxWire +
      " 42 01 63 5a 0f 0a 01 6b 12 0a 0a 05 0a 03 70 40 78 12 01 71 72 00 78 00";
  EXPECT_EQ(ToHex(Wire(transport)), ToHex(Bytes(with_secrets)));

  // What an unsigned writer leaves out stays absent through a parse.
  const auto parsed = Parse<email_crypto::ManifestCiphertextTransport>(Bytes(unsigned_wire));
  EXPECT_TRUE(parsed.has_password_expiration_seconds());
  EXPECT_TRUE(parsed.has_jtt_root());
  EXPECT_FALSE(parsed.has_secrets());
  const bool signed_only[] = {
      parsed.has_signer_id(),
      parsed.has_signer_kid(),
      parsed.has_signer_email_address(),
      parsed.has_public_signing_key(),
      parsed.has_bcc_commitment(),
      parsed.has_bcc_commitment_key(),
      parsed.has_recipient_commitment(),
      parsed.has_recipient_commitment_key(),
      parsed.has_signer_snapshot(),
      parsed.has_sender_email_address(),
      parsed.has_recipient_commitment_signature(),
      parsed.has_recipient_sigmat_xport(),
  };
  for (bool present : signed_only) EXPECT_FALSE(present);
}

// Numbers 14 and 15 of the transport are its own fields, not spare ones.
TEST(ManifestMessagesTest, SignedTransportFieldNumbers) {
  email_crypto::ManifestCiphertextTransport transport;
  transport.mutable_signer_id()->set_id("s");
  transport.mutable_signer_kid()->set_device_id("d");
  transport.mutable_signer_email_address()->set_email("s");
  transport.mutable_public_signing_key()->set_key("p");
  transport.mutable_bcc_commitment()->set_hash("b");
  transport.set_bcc_commitment_key("n");
  transport.mutable_recipient_commitment()->set_hash("c");
  transport.set_recipient_commitment_key("m");
  transport.mutable_jtt_root()->mutable_cloud_id()->set_id(1);
  transport.set_password_expiration_seconds(3600);
  transport.mutable_signer_snapshot()->mutable_adn()->set_domain("x");
  transport.mutable_sender_email_address()->set_email("f");
  transport.mutable_recipient_commitment_signature()->set_sig("g");
  transport.mutable_recipient_sigmat_xport()->set_spare_bytes("t");
  EXPECT_EQ(ToHex(Wire(transport)),
            ToHex(Bytes("12 03 0a 01 73  1a 03 12 01 64  22 03 0a 01 73  2a 03 0a 01 70"
                        "4a 03 0a 01 62  52 01 6e  62 03 0a 01 63  6a 01 6d"
                        "72 04 1a 02 08 01  78 90 1c  82 01 05 12 03 0a 01 78  8a 01 03 0a 01 66"
                        "92 01 03 0a 01 67  9a 01 03 7a 01 74")));
}

// Field 3 is defined nowhere: it is kept, written after the known fields,
// and not hashed.
TEST(ManifestMessagesTest, BoxKeepsAnUndefinedFieldThreeOutOfItsDigest) {
  const std::string field_3 = "1a 02 68 69";
  const auto box = Parse<email_crypto::RecipientBoxes_RecipientBox>(
      Bytes(std::string("0a 03 0a 01 72 ") + field_3 + " 2a 05 0a 03 72 40 78"));
  EXPECT_EQ(ToHex(Wire(box)), ToHex(Bytes(std::string(kKeylessBoxWire) + field_3)));
  ExpectWoof(box, kKeylessBoxWoof);
  EXPECT_EQ(ToHex(WoofHash(box)), ToHex(WoofHash(KeylessBox())));
}

TEST(ManifestMessagesTest, BoxWithAnAccessTokenTravelsButRefusesToHash) {
  const auto box = SealedBox();
  const auto parsed = Parse<email_crypto::RecipientBoxes_RecipientBox>(Wire(box));
  EXPECT_EQ(parsed.recipient_sigchain_access_token().signature().sig(), "g");
  EXPECT_EQ(Wire(parsed), Wire(box));

  // The head counts key 7; entries 1 to 6 and the key 7 are fed before the
  // token refuses.
  const std::string fed =
      "a7 01 a1 01 41 72 02 a1 02 03 04 a1 01 41 6b 05 a1 01 63 72 40 78 06 41 73 07";
  ExpectWoofRefused(box, kTokenTransport, fed);

  email_crypto::RecipientBoxes boxes;
  *boxes.add_boxes() = KeylessBox();
  *boxes.add_boxes() = box;
  ExpectWoofRefused(boxes, kTokenTransport, std::string("a1 01 82 ") + kKeylessBoxWoof + " " + fed);

  // Without the token the same box hashes.
  auto hashed = box;
  hashed.clear_recipient_sigchain_access_token();
  ExpectWoof(hashed,
             "a6 01 a1 01 41 72 02 a1 02 03 04 a1 01 41 6b 05 a1 01 63 72 40 78 06 41 73"
             "08 a1 02 a1 01 61 78");
}

TEST(ManifestMessagesTest, RecipientBoxesEncodeAsAnArrayInListOrder) {
  email_crypto::RecipientBoxes boxes;
  *boxes.add_boxes() = KeylessBox();
  boxes.add_boxes()->mutable_recipient_id()->set_id("a");
  boxes.mutable_spare_fields();
  ExpectWoof(boxes, std::string("a2 01 82 ") + kKeylessBoxWoof + " a1 01 a1 01 41 61 0e a0");
}

// Every field of the material carries a value of its own, so a field under
// the wrong number shows.
TEST(ManifestMessagesTest, FullRecipientSigMaterial) {
  email_crypto::RecipientSigMaterial m;
  m.mutable_signer_id()->set_id("s");
  m.mutable_signer_kid()->set_device_id("d");
  m.mutable_public_signing_key()->set_key("p");
  m.mutable_signer_email_address()->set_email("s@x");
  m.mutable_ephemeral_sender_public_encryption_key()->set_key("e");
  m.mutable_recipient_id()->set_id("r");
  m.mutable_recipient_encryption_kid()->set_generation(3);
  m.mutable_recipient_public_encryption_key()->set_key("k");
  m.mutable_recipient_email_address()->set_email("r@x");
  m.mutable_manifest_ciphertext_hash()->set_hash("h");
  m.mutable_bcc_commitment()->set_hash("b");
  m.set_manifest_version(22);
  m.mutable_jtt_root();
  m.mutable_spare_fields_unused()->add_uint64s(1);
  m.set_spare_bytes("z");
  m.mutable_sender_email_address()->set_email("f@x");
  m.mutable_sigmat_xport()->set_spare_bytes("t");
  ExpectWoof(m,
             "b1 01 a1 01 41 73  02 a1 02 41 64  03 a1 01 41 70  04 a1 01 63 73 40 78"
             "05 a1 01 41 65  06 a1 01 41 72  07 a1 02 03  08 a1 01 41 6b"
             "09 a1 01 63 72 40 78  0a a1 01 41 68  0b a1 01 41 62  0c 16  0d a0"
             "0e a1 05 81 01  0f 41 7a  10 a1 01 63 66 40 78  13 a1 0f 41 74");
}

TEST(ManifestMessagesTest, RecipientSigMaterialPresenceRules) {
  email_crypto::RecipientSigMaterial m;
  m.mutable_recipient_id()->set_id("r");
  m.mutable_jtt_root();
  const auto digest = WoofHash(m);
  ExpectWoof(m, "a2 06 a1 01 41 72 0d a0");

  // A present but empty spare_bytes and a zero version change nothing.
  m.set_spare_bytes("");
  m.set_manifest_version(0);
  EXPECT_EQ(ToHex(WoofHash(m)), ToHex(digest));
  m.set_manifest_version(300);
  ExpectWoof(m, "a3 06 a1 01 41 72 0c 19 01 2c 0d a0");
}

TEST(ManifestMessagesTest, AccessTokenSigmatEncoding) {
  email_crypto::RecipientSigchainAccessTokenSigmat m;
  m.mutable_jtt_root();
  ExpectWoof(m, "a1 05 a0");
  m.mutable_signer_id()->set_id("s");
  m.mutable_public_signing_key()->set_key("p");
  m.mutable_recipient_id()->set_id("r");
  m.mutable_manifest_ciphertext_hash()->set_hash("h");
  m.mutable_spare_fields_unused();
  m.set_spare_bytes("z");
  ExpectWoof(m,
             "a7 01 a1 01 41 73  02 a1 01 41 70  03 a1 01 41 72  04 a1 01 41 68  05 a0"
             "0e a0  0f 41 7a");
}

TEST(ManifestMessagesTest, CommitmentMaterialListsTheBoxesInOrder) {
  email_crypto::RecipientCommitmentSigMaterial m;
  m.add_recipient_commitments()->set_hash("b");
  m.add_recipient_commitments()->set_hash("a");
  m.add_recipient_commitments();  // an element without a hash is still one
  ExpectWoof(m, "a1 01 83 a1 01 41 62 a1 01 41 61 a0");
}

TEST(ManifestMessagesTest, ManifestEncoding) {
  email_crypto::Manifest manifest;
  auto* first = manifest.add_entries();
  first->set_piece_key("k");
  first->mutable_ciphertext_hash()->set_hash("h");
  manifest.add_entries()->set_piece_key("");
  // The end-to-end flag is the one bool of the spare fields, false included.
  manifest.mutable_spare_fields()->add_bools(false);
  ExpectWoof(manifest, "a2 01 82 a2 01 41 6b 02 a1 01 41 68 a0 0e a1 01 81 f4");
  manifest.mutable_spare_fields()->set_bools(0, true);
  ExpectWoof(manifest, "a2 01 82 a2 01 41 6b 02 a1 01 41 68 a0 0e a1 01 81 f5");
}

}  // namespace
}  // namespace jexobase
