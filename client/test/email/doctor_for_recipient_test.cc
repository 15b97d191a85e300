#include "email/doctor_for_recipient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client_exception.h"
#include "email/signed_manifest.h"
#include "email/test_manifest_builder.h"
#include "email/validate_manifest.h"
#include "support/internal_error_matchers.h"
#include "support/simulated_email_users.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::jxmail {
namespace {

using email_crypto::ManifestCiphertextTransport;
using manifest_test::TestEntity;
using manifest_test::TestManifestBuilder;
using manifest_test::TestRecipient;
using testing_util::ThrowsInternalError;

// A manifest alice sends, doctored for one recipient at a time.
struct Doctoring {
  TestManifestBuilder builder;
  ManifestCiphertextTransport transport;
  std::string header;
  std::vector<EmailEntity> sender_entities{TestEntity("alice@example.com")};
  std::vector<EmailEntity> recipient_entities;

  explicit Doctoring(TestManifestBuilder& from)
      : builder(from), transport(builder.Build()), header(builder.Header()) {}

  ManifestCiphertextTransport For(const std::string& recipient) const {
    return doctor_for_recipient(NormalizedJxmailAddress("alice@example.com"), sender_entities,
                                NormalizedJxmailAddress(recipient), recipient_entities, transport,
                                header);
  }
  std::function<void()> Doctor(const std::string& recipient) const {
    return [this, recipient] { For(recipient); };
  }
};

std::vector<std::string> BoxAddresses(const ManifestCiphertextTransport& transport) {
  std::vector<std::string> addresses;
  for (const auto& box : transport.recipient_boxes().boxes()) {
    addresses.push_back(box.recipient_email_address().email());
  }
  return addresses;
}

// What every doctored copy loses: the password secrets and their lifetime.
ManifestCiphertextTransport WithoutSecrets(ManifestCiphertextTransport transport) {
  transport.clear_secrets();
  transport.clear_password_expiration_seconds();
  return transport;
}

TestManifestBuilder ToAliceBobAndCarol() {
  TestManifestBuilder builder;
  builder.Recipients({{"bob@example.com"}, {"alice@example.com"}, {"carol@example.com"}})
      .WithSecrets()
      .PasswordExpiration(7200);
  return builder;
}

TEST(DoctorForRecipient, SendersCopyKeepsEveryBoxButOnlyItsOwnKeys) {
  TestManifestBuilder builder = ToAliceBobAndCarol();
  Doctoring d(builder);
  const ManifestCiphertextTransport copy = d.For("alice@example.com");

  ManifestCiphertextTransport expected = WithoutSecrets(d.transport);
  for (int i : {1, 2}) expected.mutable_recipient_boxes()->mutable_boxes(i)->clear_sealed_key_box();
  ASSERT_EQ(
      BoxAddresses(expected),
      (std::vector<std::string>{"alice@example.com", "bob@example.com", "carol@example.com"}));
  EXPECT_EQ(copy.SerializeAsString(), expected.SerializeAsString());
  EXPECT_FALSE(copy.has_secrets());
  EXPECT_FALSE(copy.has_password_expiration_seconds());
}

TEST(DoctorForRecipient, RecipientsCopyHoldsOnlyBoxesOfThoseConcerned) {
  TestManifestBuilder builder = ToAliceBobAndCarol();
  Doctoring d(builder);
  d.recipient_entities = {TestEntity("bob@example.com")};
  const ManifestCiphertextTransport copy = d.For("bob@example.com");

  // The sender's box stays with the recipient's; carol's goes, and so do
  // the BCC key and every commitment a recipient cannot check.
  ManifestCiphertextTransport expected = WithoutSecrets(d.transport);
  expected.clear_bcc_commitment_key();
  expected.clear_recipient_commitment_key();
  expected.clear_recipient_commitment();
  expected.clear_recipient_commitment_signature();
  expected.mutable_recipient_boxes()->mutable_boxes()->RemoveLast();
  ASSERT_EQ(BoxAddresses(expected),
            (std::vector<std::string>{"alice@example.com", "bob@example.com"}));
  EXPECT_EQ(copy.SerializeAsString(), expected.SerializeAsString());
  EXPECT_TRUE(copy.has_bcc_commitment());
}

TEST(DoctorForRecipient, RecipientsEntitiesKeepTheirBoxes) {
  TestManifestBuilder builder;
  builder.Recipients({{"bob@example.com"}, {"bobs-assistant@example.com"}, {"carol@example.com"}});
  Doctoring d(builder);
  d.recipient_entities = {TestEntity("bob@example.com"), TestEntity("bobs-assistant@example.com")};
  EXPECT_EQ(BoxAddresses(d.For("bob@example.com")),
            (std::vector<std::string>{"bob@example.com", "bobs-assistant@example.com"}));
}

TEST(DoctorForRecipient, ARecipientWithoutABoxIsRefused) {
  TestManifestBuilder builder;
  Doctoring with_boxes(builder);
  // dave's resolution naming a boxed address does not give dave a box.
  with_boxes.recipient_entities = {TestEntity("bob@example.com")};
  EXPECT_THAT(with_boxes.Doctor("dave@example.com"),
              ThrowsInternalError<ClientException>(
                  50006, 0, "doctor_for_recipient: no recipient box found for: dave@example.com"));

  TestManifestBuilder no_recipients;
  no_recipients.Recipients({});
  Doctoring without_boxes(no_recipients);
  EXPECT_THAT(without_boxes.Doctor("bob@example.com"),
              ThrowsInternalError<ClientException>(
                  50006, 0, "doctor_for_recipient: no recipient box found for: bob@example.com"));
}

TEST(DoctorForRecipient, EveryKeptBoxMustOpenForItsRecipient) {
  struct Case {
    TestRecipient recipient;
    ::testing::Matcher<std::function<void()>> fails;
  };
  const std::vector<Case> cases = {
      {{"vu@example.com", EntityType::VIRTUAL_USER, true},
       ThrowsInternalError<ClientException>(
           1, 0, "doctor_for_recipient: virtual users cannot have keys: vu@example.com")},
      {{"bob@example.com", EntityType::E2E_USER, false},
       ::testing::Throws<KeyAccessError>(
           ::testing::AllOf(::testing::Property(&InternalError::get_error_code, 50007),
                            ::testing::Property(&InternalError::get_error_msg,
                                                "no public key found in box, user stranded?")))},
      {{"ext@outside.example", EntityType::EXTERNAL, false},
       ThrowsInternalError<ClientException>(1, 0,
                                            "doctor_for_recipient: cannot send email with empty "
                                            "box; was it supposed to be a draft? "
                                            "ext@outside.example")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipient.address);
    TestManifestBuilder builder;
    builder.Recipients({c.recipient});
    Doctoring d(builder);
    EXPECT_THAT(d.Doctor(c.recipient.address), c.fails);
  }

  TestManifestBuilder keyless_virtual;
  keyless_virtual.Recipients({{"vu@example.com", EntityType::VIRTUAL_USER, false}});
  EXPECT_EQ(BoxAddresses(Doctoring(keyless_virtual).For("vu@example.com")),
            std::vector<std::string>{"vu@example.com"});
}

TEST(DoctorForRecipient, ValidatesFirst) {
  TestManifestBuilder builder;
  Doctoring wrong_header(builder);
  wrong_header.header = "someone else";
  EXPECT_THAT(wrong_header.Doctor("bob@example.com"),
              ThrowsInternalError<ClientException>(
                  13001, 0, ::testing::HasSubstr("does not match BCC header of 12 bytes")));

  TestManifestBuilder old;
  old.Version(21);
  EXPECT_THAT(Doctoring(old).Doctor("bob@example.com"),
              ThrowsInternalError<ClientException>(16, 0, ::testing::HasSubstr("too old: 21")));
}

TEST(DoctorForRecipient, EachSideCanStillReadACreatedManifest) {
  testing::SimulatedEmailUsers users;
  for (const char* address : {"alice@example.com", "bob@example.com", "carol@example.com"}) {
    users.AddUser(address);
  }
  const NormalizedJxmailAddress alice("alice@example.com");
  const NormalizedJxmailAddress bob("bob@example.com");
  const auto signer = users.WithSecrets("alice@example.com");
  const EmailEntity& signer_public = signer;
  const auto sender_entities = users.Entities("alice@example.com");
  std::vector<EmailEntity> all = sender_entities;
  all.push_back(users.Public("bob@example.com"));
  all.push_back(users.Public("carol@example.com"));
  const std::string header = "erin@example.com";
  ManifestCiphertextTransport created;
  ASSERT_TRUE(created.ParseFromString(encrypt_maybe_sign_manifest(
      alice, sender_entities, &signer, all, true, {}, header, std::nullopt, 0)));

  const ManifestCiphertextTransport for_bob = doctor_for_recipient(
      alice, sender_entities, bob, users.Entities("bob@example.com"), created, header);
  EXPECT_EQ(validate_manifest(for_bob, header, alice, sender_entities, &signer_public, bob,
                              ManifestValidationPoint::DECRYPT, MailboxType::INCOMING),
            RecipientCheck::UNCHECKED);

  // The sender's copy keeps all that its own commitments bind.
  const ManifestCiphertextTransport for_alice =
      doctor_for_recipient(alice, sender_entities, alice, sender_entities, created, header);
  EXPECT_EQ(validate_manifest(for_alice, header, alice, sender_entities, &signer_public, alice,
                              ManifestValidationPoint::DECRYPT, MailboxType::SENT),
            RecipientCheck::BOUND);

  std::string changed = header;
  changed[0] ^= 1;
  EXPECT_THAT(
      [&] {
        doctor_for_recipient(alice, sender_entities, bob, users.Entities("bob@example.com"),
                             created, changed);
      },
      ThrowsInternalError<ClientException>(
          13001, 0, ::testing::HasSubstr("does not match BCC header of 16 bytes")));
}

}  // namespace
}  // namespace jexobase::jxmail
