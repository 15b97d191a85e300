#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/email_verification.h"
#include "email/piece_decrypter.h"
#include "email/test_manifest_builder.h"
#include "email/test_manifest_opening.h"

namespace jexobase::jxmail::manifest_test {
namespace {

using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr const char* kNotE2EE = "This email was not end-to-end encrypted.";
constexpr const char* kRevokedKey = "This email was sent from a key that is now revoked.";
constexpr const char* kRevokedDevice = "This email was sent from a device that is now revoked.";
constexpr const char* kNoLongerDelegate =
    "This email was sent by a delegate who is no longer authorized.";

MATCHER_P2(Resolves, type, adn, "") { return arg.entity_type == type && arg.adn == adn; }

TEST(EmailVerificationTest, ADefaultVerdictIsFatalUnsignedAndNotEndToEnd) {
  const EmailVerification verdict;
  EXPECT_EQ(verdict.status, EmailVerificationStatus::FATAL);
  EXPECT_EQ(verdict.code, EmailVerificationCode::UNSIGNED);
  EXPECT_EQ(verdict.e2ee_status, EmailE2EEStatus::NOT_E2EE);
}

class PieceDecrypterVerdictTest : public ::testing::Test {
 protected:
  PieceDecrypterVerdictTest()
      : readers_(Readers()),
        bob_(readers_.WithSecrets(kReader)),
        bob_public_(readers_.Public(kReader)) {
    builder_.Recipients({OpenableBy(bob_public_), {"carol@example.com"}});
  }

  EmailVerification VerdictFor(const Reading& reading = {}) {
    return Open(builder_, builder_.Build(), bob_, reading)->VerificationStatus();
  }

  jexobox::signing::PublicKey SignerPublicKey() const {
    return builder_.SignerKey().get_keypair().PublicKey();
  }

  testing::SimulatedEmailUsers readers_;
  EmailEntityWithSecrets bob_;
  EmailEntity bob_public_;
  TestManifestBuilder builder_;
};

TEST_F(PieceDecrypterVerdictTest, TheSigningKeysValidityDecidesASignedVerdict) {
  struct Row {
    KeyValidity validity;
    EmailVerificationStatus status;
    EmailVerificationCode code;
    std::string msg;
  };
  const std::vector<Row> rows{
      {KeyValidity::CURRENT, EmailVerificationStatus::SUCCESS, EmailVerificationCode::SIGNED, ""},
      {KeyValidity::PREVIOUS, EmailVerificationStatus::WARNING,
       EmailVerificationCode::REVOKED_KEY_ACTIVE_DEVICE, kRevokedKey},
      {KeyValidity::INVALID, EmailVerificationStatus::WARNING,
       EmailVerificationCode::REVOKED_DEVICE, kRevokedDevice},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.validity));
    const EmailVerification verdict =
        VerdictFor({MailboxType::INCOMING, std::nullopt,
                    SignerWithKey(builder_, SignerPublicKey(), row.validity)});
    EXPECT_EQ(verdict.status, row.status);
    EXPECT_EQ(verdict.code, row.code);
    EXPECT_EQ(verdict.msg, row.msg);
    EXPECT_EQ(verdict.e2ee_status, EmailE2EEStatus::IS_E2EE);
    EXPECT_EQ(verdict.delegate_signer, "");
    EXPECT_FALSE(verdict.signer_is_not_delegate);
    EXPECT_THAT(verdict.claimed_signer_resolution, Resolves(EntityType::E2E_USER, "example.com"));
    EXPECT_THAT(verdict.current_signer_resolution, Resolves(EntityType::E2E_USER, "example.com"));
  }
}

TEST_F(PieceDecrypterVerdictTest, AnUnsignedMessageSucceedsButIsNeverEndToEnd) {
  builder_.Unsigned().EndToEndFlag(true);
  const EmailVerification verdict = VerdictFor();
  EXPECT_EQ(verdict.status, EmailVerificationStatus::SUCCESS);
  EXPECT_EQ(verdict.code, EmailVerificationCode::UNSIGNED);
  EXPECT_EQ(verdict.msg, kNotE2EE);
  EXPECT_EQ(verdict.e2ee_status, EmailE2EEStatus::NOT_E2EE);
  EXPECT_EQ(verdict.delegate_signer, "");
  EXPECT_THAT(verdict.claimed_signer_resolution, Resolves(EntityType::UNKNOWN, ""));
  EXPECT_THAT(verdict.current_signer_resolution, Resolves(EntityType::UNKNOWN, ""));
}

TEST_F(PieceDecrypterVerdictTest, AnIncomingMessageFollowsTheWritersFlag) {
  const std::vector<std::pair<std::optional<bool>, EmailE2EEStatus>> rows{
      {true, EmailE2EEStatus::IS_E2EE},
      {false, EmailE2EEStatus::NOT_E2EE},
      {std::nullopt, EmailE2EEStatus::IS_E2EE},
  };
  for (const auto& [flag, expected] : rows) {
    SCOPED_TRACE(flag ? (*flag ? "true" : "false") : "absent");
    builder_.EndToEndFlag(flag);
    const EmailVerification verdict = VerdictFor();
    EXPECT_EQ(verdict.e2ee_status, expected);
    EXPECT_TRUE(verdict.verified_recipient_resolutions.empty());
  }
}

// The sender's own copy lists its recipients as the boxes write them, and
// their kinds can lower the writer's signed flag but never raise it: a flag
// that says not end to end may stand for a keyless box since removed, or a
// recipient the writer left out, which no box shows.
TEST_F(PieceDecrypterVerdictTest, TheSendersOwnCopyJudgesByTheRecipientsItCommittedTo) {
  const EmailEntityWithSecrets alice = builder_.Users().WithSecrets(kSigner);
  TestRecipient bob_as_written = OpenableBy(bob_public_);
  bob_as_written.address = "Bob+news@Example.com";
  const std::vector<std::pair<std::optional<bool>, EmailE2EEStatus>> flags{
      {true, EmailE2EEStatus::IS_E2EE},
      {std::nullopt, EmailE2EEStatus::IS_E2EE},
      {false, EmailE2EEStatus::NOT_E2EE},
  };
  for (const auto& [flag, expected] : flags) {
    builder_.Recipients({OpenableBy(builder_.Users().Public(kSigner)), bob_as_written})
        .EndToEndFlag(flag);
    for (MailboxType mailbox : {MailboxType::OUTGOING, MailboxType::SENT, MailboxType::NONE}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(mailbox)) + " flag " +
                   (flag ? (*flag ? "true" : "false") : "absent"));
      const auto verdict = Open(builder_, builder_.Build(), alice, {mailbox})->VerificationStatus();
      EXPECT_EQ(verdict.e2ee_status, expected);
      EXPECT_THAT(
          verdict.verified_recipient_resolutions,
          UnorderedElementsAre(Pair("Bob+news@Example.com", Resolves(EntityType::E2E_USER, "")),
                               Pair(kSigner, Resolves(EntityType::E2E_USER, ""))));
    }
  }

  builder_
      .Recipients({OpenableBy(builder_.Users().Public(kSigner)),
                   bob_as_written,
                   {"carol@outside.example", EntityType::EXTERNAL}})
      .EndToEndFlag(true);
  const auto verdict =
      Open(builder_, builder_.Build(), alice, {MailboxType::OUTGOING})->VerificationStatus();
  EXPECT_EQ(verdict.e2ee_status, EmailE2EEStatus::NOT_E2EE);
  EXPECT_EQ(verdict.verified_recipient_resolutions.size(), 3u);
  EXPECT_THAT(verdict.verified_recipient_resolutions.at("carol@outside.example"),
              Resolves(EntityType::EXTERNAL, ""));
}

// A recipient without a key, such as a virtual user, has a box the signed
// commitment does not cover: the sender's copy leaves it out of what it
// tells, and it still counts as not end to end, as it does for the reader.
TEST_F(PieceDecrypterVerdictTest, TheSendersCopyOfMailToAKeylessRecipientIsNotEndToEnd) {
  const EmailEntityWithSecrets alice = builder_.Users().WithSecrets(kSigner);
  builder_
      .Recipients({OpenableBy(builder_.Users().Public(kSigner)),
                   OpenableBy(bob_public_),
                   {"list@example.com", EntityType::VIRTUAL_USER, false}})
      .EndToEndFlag(false);
  const auto sent = builder_.Build();
  for (MailboxType mailbox : {MailboxType::OUTGOING, MailboxType::SENT, MailboxType::NONE}) {
    SCOPED_TRACE(static_cast<int>(mailbox));
    const auto verdict = Open(builder_, sent, alice, {mailbox})->VerificationStatus();
    EXPECT_EQ(verdict.e2ee_status, EmailE2EEStatus::NOT_E2EE);
    EXPECT_THAT(verdict.verified_recipient_resolutions,
                UnorderedElementsAre(Pair(kReader, Resolves(EntityType::E2E_USER, "")),
                                     Pair(kSigner, Resolves(EntityType::E2E_USER, ""))));
  }
  EXPECT_EQ(Open(builder_, sent, bob_)->VerificationStatus().e2ee_status,
            EmailE2EEStatus::NOT_E2EE);
}

// Red team: whoever stores the sender's copy removes the box of the keyless
// recipient. No signed commitment covers a box without a key, so the copy
// opens; the writer's own flag, inside the signed manifest, still says the
// mail was not end to end, and no check showed that every recipient was.
// The copy must not say IS_E2EE.
TEST_F(PieceDecrypterVerdictTest, TheSendersCopyWithTheKeylessBoxRemovedIsNotEndToEnd) {
  const EmailEntityWithSecrets alice = builder_.Users().WithSecrets(kSigner);
  builder_
      .Recipients({OpenableBy(builder_.Users().Public(kSigner)),
                   OpenableBy(bob_public_),
                   {"list@example.com", EntityType::VIRTUAL_USER, false}})
      .EndToEndFlag(false);
  email_crypto::ManifestCiphertextTransport stripped = builder_.Build();
  auto* boxes = stripped.mutable_recipient_boxes()->mutable_boxes();
  const int before = boxes->size();
  for (int i = boxes->size() - 1; i >= 0; --i) {
    if (boxes->Get(i).recipient_public_encryption_key().key().empty()) boxes->DeleteSubrange(i, 1);
  }
  ASSERT_EQ(boxes->size(), before - 1);
  for (MailboxType mailbox : {MailboxType::OUTGOING, MailboxType::SENT, MailboxType::NONE}) {
    SCOPED_TRACE(static_cast<int>(mailbox));
    const auto verdict = Open(builder_, stripped, alice, {mailbox})->VerificationStatus();
    EXPECT_EQ(verdict.e2ee_status, EmailE2EEStatus::NOT_E2EE)
        << "a copy whose keyless box was removed reports end to end";
  }
}

// Red team: boxes that spell one address two ways, the first spelling
// without a key, and a keyless box repeated: none makes the copy end to end.
TEST_F(PieceDecrypterVerdictTest, AKeylessBoxUnderAnotherSpellingOrRepeatedIsNotEndToEnd) {
  const EmailEntityWithSecrets alice = builder_.Users().WithSecrets(kSigner);
  TestRecipient bob_upper = OpenableBy(bob_public_);
  bob_upper.address = "BOB@example.com";
  const std::vector<std::vector<TestRecipient>> tables = {
      {OpenableBy(builder_.Users().Public(kSigner)),
       OpenableBy(bob_public_),
       {"Bob@Example.com", EntityType::E2E_USER, false}},
      {OpenableBy(builder_.Users().Public(kSigner)),
       {"list@example.com", EntityType::VIRTUAL_USER, false},
       {"list@example.com", EntityType::VIRTUAL_USER, false},
       bob_upper},
  };
  for (const auto& recipients : tables) {
    builder_.Recipients(recipients).EndToEndFlag(true);
    const auto verdict =
        Open(builder_, builder_.Build(), alice, {MailboxType::SENT})->VerificationStatus();
    EXPECT_EQ(verdict.e2ee_status, EmailE2EEStatus::NOT_E2EE);
  }
}

// Whoever stores the sender's copy can add boxes without keys and rewrite
// snapshots: neither is covered by the signed commitment, so neither is told
// as verified, and an added box makes the copy no stronger than not end to
// end.
TEST_F(PieceDecrypterVerdictTest, TheSendersCopyTellsOnlyWhatTheCommitmentBinds) {
  const EmailEntityWithSecrets alice = builder_.Users().WithSecrets(kSigner);
  builder_.Recipients({OpenableBy(builder_.Users().Public(kSigner)), OpenableBy(bob_public_)});
  email_crypto::ManifestCiphertextTransport tampered = builder_.Build();
  auto* injected = tampered.mutable_recipient_boxes()->add_boxes();
  injected->mutable_recipient_id()->set_entity_type(static_cast<uint32_t>(EntityType::EXTERNAL));
  injected->mutable_recipient_id()->set_id("ceo@rival.example");
  injected->mutable_recipient_email_address()->set_email("ceo@rival.example");
  for (auto& box : *tampered.mutable_recipient_boxes()->mutable_boxes()) {
    box.mutable_recipient_snapshot()->mutable_adn()->set_domain("rival.example");
  }
  const auto verdict = Open(builder_, tampered, alice, {MailboxType::SENT})->VerificationStatus();
  EXPECT_EQ(verdict.status, EmailVerificationStatus::SUCCESS);
  EXPECT_EQ(verdict.e2ee_status, EmailE2EEStatus::NOT_E2EE);
  EXPECT_THAT(verdict.verified_recipient_resolutions,
              UnorderedElementsAre(Pair(kReader, Resolves(EntityType::E2E_USER, "")),
                                   Pair(kSigner, Resolves(EntityType::E2E_USER, ""))));
}

TEST_F(PieceDecrypterVerdictTest, ADelegateSigningForAGroupIsNamed) {
  builder_.Sender("team@example.com");
  const EmailVerification verdict = VerdictFor(
      {MailboxType::INCOMING,
       std::vector<EmailEntity>{TestEntity("team@example.com", EntityType::E2E_GROUP)},
       SignerWithKey(builder_, SignerPublicKey(), KeyValidity::CURRENT, "moved.example")});
  EXPECT_EQ(verdict.status, EmailVerificationStatus::SUCCESS);
  EXPECT_EQ(verdict.code, EmailVerificationCode::SIGNED);
  EXPECT_EQ(verdict.delegate_signer, kSigner);
  // What the manifest claims next to what the lookup found.
  EXPECT_THAT(verdict.claimed_signer_resolution, Resolves(EntityType::E2E_USER, "example.com"));
  EXPECT_THAT(verdict.current_signer_resolution, Resolves(EntityType::E2E_USER, "moved.example"));
}

TEST_F(PieceDecrypterVerdictTest, ADelegateOfAUserIsNamed) {
  builder_.Sender("boss@example.com");
  const EmailVerification verdict = VerdictFor(
      {MailboxType::INCOMING,
       std::vector<EmailEntity>{builder_.Signer(), TestEntity("boss@example.com")}, std::nullopt});
  EXPECT_EQ(verdict.delegate_signer, kSigner);
  EXPECT_EQ(verdict.code, EmailVerificationCode::SIGNED);
}

// Opening never sets the flag; a decrypter made with it warns first.
TEST(PieceDecrypterVerdictRowsTest, ASignerNoLongerADelegateWarnsBeforeTheKeysText) {
  struct Row {
    std::optional<KeyValidity> validity;
    EmailVerificationCode code;
    std::string msg;
  };
  const std::string warn = kNoLongerDelegate;
  const std::vector<Row> rows{
      {KeyValidity::CURRENT, EmailVerificationCode::SIGNED, warn},
      {KeyValidity::PREVIOUS, EmailVerificationCode::REVOKED_KEY_ACTIVE_DEVICE,
       warn + " " + kRevokedKey},
      {KeyValidity::INVALID, EmailVerificationCode::REVOKED_DEVICE, warn + " " + kRevokedDevice},
      {std::nullopt, EmailVerificationCode::UNSIGNED, warn + " " + kNotE2EE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msg);
    const PieceDecrypter decrypter(
        email_crypto::Manifest(), NormalizedJxmailAddress("boss@example.com"),
        NormalizedJxmailAddress(row.validity ? kSigner : ""), {}, {}, {}, row.validity, true);
    const EmailVerification verdict = decrypter.VerificationStatus();
    EXPECT_EQ(verdict.status, EmailVerificationStatus::WARNING);
    EXPECT_EQ(verdict.code, row.code);
    EXPECT_EQ(verdict.msg, row.msg);
    EXPECT_TRUE(verdict.signer_is_not_delegate);
    EXPECT_EQ(verdict.delegate_signer, row.validity ? kSigner : "");
  }
}

}  // namespace
}  // namespace jexobase::jxmail::manifest_test
