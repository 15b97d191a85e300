/*
 * Checks three pieces of code used when sealing an email manifest: the digest bound to each
 * recipient's box, the ordering of recipient boxes, and the signed token that ties a signer to a
 * recipient. The digest test builds the expected protobuf message by hand and compares its
 * WoofDigest with the result of assemble_associated_data. The ordering test runs a table of
 * address pairs through RecipientBoxCmp. The token tests share a fixture that signs one token,
 * then verify it as made and after tampering with copies of it.
 */
#include "email/manifest_associated_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/proto_bytes.h"
#include "email/recipient_box_cmp.h"
#include "email/recipient_sigchain_access_token.h"
#include "email/test_manifest_builder.h"
#include "keymaterial/email/email_kid.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {
namespace {

using manifest_test::TestEntityId;
using testing_util::ThrowsInternalError;

// Distinct values for every input, so that a field filled from the wrong
// argument changes the digest.
struct AdInputs {
  NormalizedJxmailAddress sender{"boss@example.com"};
  email_crypto::EntityID signer_id = TestEntityId("alice@example.com", EntityType::E2E_USER);
  email_crypto::SigningKID signer_kid;
  // Keys are generated anew for each AdInputs, so no digest can be a stored constant; the expected
  // value has to be built from the same instance.
  jexobox::signing::PublicKey signing_key = SigningKeyPair::KeyGen().PublicKey();
  NormalizedJxmailAddress signer{"alice@example.com"};
  jexobox::encryption::asymmetric::PublicKey ephemeral = Curve25519KeyPair::KeyGen().PublicKey();
  email_crypto::EntityID recipient_id = TestEntityId("bob@example.com", EntityType::E2E_USER);
  email_crypto::EmailKID recipient_kid = MakeEmailKid(KeyType::PER_USER_EMAIL_SEED, 4);
  jexobox::encryption::asymmetric::PublicKey recipient_key =
      Curve25519KeyPair::KeyGen().PublicKey();
  NormalizedJxmailAddress recipient{"bob@example.com"};
  // The remaining 29 bytes are zero; the three leading bytes are enough to tell this hash from the
  // commitment below.
  std::array<uint8_t, 32> ciphertext_hash{1, 2, 3};
  std::array<uint8_t, 32> bcc_commitment{9, 8, 7};
  // Left empty on purpose of the comparison: only its presence can affect the digest.
  raradiver::v1::HistoryTreeRoot jtt_root;
  email_crypto::RecipientSigMaterialTransport sigmat_xport;

  AdInputs() {
    *signer_kid.mutable_kid() = MakeEmailKid(KeyType::DEVICE, 3);
    signer_kid.set_device_id("alice-laptop");
    sigmat_xport.set_spare_bytes("later");
  }
};

TEST(AssembleAssociatedData, FieldsPresentPerTheSignerBccAndSigmat) {
  const AdInputs in;
  // Three independent flags give eight combinations, so an optional field that wrongly depends on
  // another one shows up.
  for (const bool with_signer : {true, false}) {
    for (const bool with_bcc : {true, false}) {
      for (const bool with_sigmat : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "signer " << with_signer << " bcc " << with_bcc
                                          << " sigmat " << with_sigmat);
        email_crypto::RecipientSigMaterial expected;
        // The signing key alone decides whether all five signer and sender fields appear. The call
        // below passes signer_id, signer_kid and both addresses even when the key is nullopt, and
        // they must then leave no mark on the digest.
        if (with_signer) {
          *expected.mutable_signer_id() = in.signer_id;
          *expected.mutable_signer_kid() = in.signer_kid;
          expected.mutable_public_signing_key()->set_key(containerToProtoBytes(in.signing_key));
          expected.mutable_signer_email_address()->set_email("alice@example.com");
          expected.mutable_sender_email_address()->set_email("boss@example.com");
        }
        expected.mutable_ephemeral_sender_public_encryption_key()->set_key(
            containerToProtoBytes(in.ephemeral));
        *expected.mutable_recipient_id() = in.recipient_id;
        *expected.mutable_recipient_encryption_kid() = in.recipient_kid;
        expected.mutable_recipient_public_encryption_key()->set_key(
            containerToProtoBytes(in.recipient_key));
        expected.mutable_recipient_email_address()->set_email("bob@example.com");
        expected.mutable_manifest_ciphertext_hash()->set_hash(
            containerToProtoBytes(in.ciphertext_hash));
        // Not nested under with_signer: a commitment passed without a signing key is still
        // expected in the digest.
        if (with_bcc) {
          expected.mutable_bcc_commitment()->set_hash(containerToProtoBytes(in.bcc_commitment));
        }
        // Must equal the version argument of the call below.
        expected.set_manifest_version(22);
        // Present even when empty.
        expected.mutable_jtt_root();
        if (with_sigmat) *expected.mutable_sigmat_xport() = in.sigmat_xport;

        const auto ad = assemble_associated_data(
            in.sender, in.signer_id, in.signer_kid,
            with_signer ? std::optional(in.signing_key) : std::nullopt, in.signer, in.ephemeral,
            in.recipient_id, in.recipient_kid, in.recipient_key, in.recipient, in.ciphertext_hash,
            with_bcc ? std::optional(in.bcc_commitment) : std::nullopt, 22, in.jtt_root,
            with_sigmat ? std::optional(in.sigmat_xport) : std::nullopt);
        // A digest mismatch doesn't say which field differs; the trace above at least names the
        // combination.
        EXPECT_EQ(ad, WoofDigest(expected));
      }
    }
  }
}

TEST(RecipientBoxCmp, OrdersByRawAddressBytes) {
  struct Case {
    // nullopt leaves the address field unset, which is distinct from setting it to an empty
    // string.
    std::optional<std::string> a, b;
    bool less;
  };
  // A prefix sorts first, equal addresses are not less than each other, and case is not folded:
  // 'B' (0x42) comes before 'a' (0x61). An absent address sorts before "a" but is not less than an
  // empty one.
  const std::vector<Case> cases = {
      {"a@x", "b@x", true},
      {"b@x", "a@x", false},
      {"a@x", "a@x", false},
      {"ab", "abc", true},
      {"abc", "ab", false},
      {std::nullopt, "a", true},
      {"a", std::nullopt, false},
      {std::nullopt, "", false},
      // Unsigned: a byte above 0x7f sorts after ASCII.
      {"\x7f", "\x80", true},
      {"B@x", "a@x", true},
  };
  for (const Case& c : cases) {
    email_crypto::RecipientBoxes_RecipientBox a, b;
    if (c.a) a.mutable_recipient_email_address()->set_email(*c.a);
    if (c.b) b.mutable_recipient_email_address()->set_email(*c.b);
    EXPECT_EQ(RecipientBoxCmp()(a, b), c.less)
        << c.a.value_or("<absent>") << " < " << c.b.value_or("<absent>");
  }
}

class AccessToken : public ::testing::Test {
 protected:
  // Members are initialised in declaration order and token reads both in and signer, so it must
  // stay last.
  const AdInputs in;
  // A different pair from the one behind in.signing_key; the token tests must check against this
  // one.
  const SigningKeyPair signer = SigningKeyPair::KeyGen();
  const email_crypto::RecipientSigchainAccessTokenTransport token =
      make_recipient_sigchain_access_token(in.signer_id, signer, in.recipient_id,
                                           in.ciphertext_hash, in.jtt_root);
};

TEST_F(AccessToken, SignsWhoSentWhatToWhom) {
  const auto& sigmat = token.sigmat();
  // Protobuf messages have no operator==, so the ids are compared through their digests.
  EXPECT_EQ(WoofDigest(sigmat.signer_id()), WoofDigest(in.signer_id));
  EXPECT_EQ(sigmat.public_signing_key().key(), containerToProtoBytes(signer.PublicKey()));
  EXPECT_EQ(WoofDigest(sigmat.recipient_id()), WoofDigest(in.recipient_id));
  EXPECT_EQ(sigmat.manifest_ciphertext_hash().hash(), containerToProtoBytes(in.ciphertext_hash));
  EXPECT_TRUE(sigmat.has_jtt_root());

  jexobox::signing::DetachedSig sig;
  // Has to be fatal: the copy below writes into a fixed-size array, and a longer signature would
  // run past its end.
  ASSERT_EQ(token.signature().sig().size(), sig.size());
  std::copy(token.signature().sig().begin(), token.signature().sig().end(), sig.begin());
  // Verifies the signature directly over the digest of sigmat, so signing and verifying can't
  // merely agree with each other on a wrong context string or digest.
  EXPECT_NO_THROW(SigningKeyVerifyingOnly(signer.PublicKey())
                      .Verify("Tdyjfcyx-Wipmn-HgfnpoViziiy-Cav-MsugmnjpiHmcrosmjZgxmrbUxfyb",
                              WoofDigest(sigmat), sig));
  EXPECT_NO_THROW(verify_recipient_sigchain_access_token(signer.PublicKey(), token));
}

TEST_F(AccessToken, AnyChangeFailsVerification) {
  const auto fails = ThrowsInternalError<ClientException>(
      1, 74, ::testing::StartsWith("verify_recipient_sigchain_access_token: "));

  auto changed_sigmat = token;
  // The signature is left as it was, so it no longer matches the digest of the altered content.
  changed_sigmat.mutable_sigmat()->mutable_recipient_id()->set_id("id:carol@example.com");
  EXPECT_THAT([&] { verify_recipient_sigchain_access_token(signer.PublicKey(), changed_sigmat); },
              fails);

  auto changed_signature = token;
  (*changed_signature.mutable_signature()->mutable_sig())[10] ^= 0x20;
  EXPECT_THAT(
      [&] { verify_recipient_sigchain_access_token(signer.PublicKey(), changed_signature); },
      fails);

  // The token is intact and still carries the signer's own public key; verification must go by the
  // key the caller passes.
  EXPECT_THAT(
      [&] { verify_recipient_sigchain_access_token(SigningKeyPair::KeyGen().PublicKey(), token); },
      fails);

  auto short_signature = token;
  // Drops the signature from 64 to 63 bytes, which fails at the length check, so the whole message
  // can be matched and not just its prefix.
  short_signature.mutable_signature()->mutable_sig()->pop_back();
  EXPECT_THAT(
      [&] { verify_recipient_sigchain_access_token(signer.PublicKey(), short_signature); },
      ThrowsInternalError<ClientException>(1, 74,
                                           "verify_recipient_sigchain_access_token: "
                                           "from_string: DetachedSig k size is 63, should be "
                                           "equal to 64"));
}

}  // namespace
}  // namespace jexobase::jxmail
