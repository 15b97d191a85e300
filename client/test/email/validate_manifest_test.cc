#include "email/validate_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "email/test_manifest_builder.h"
#include "keymaterial/email/email_names.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::jxmail {
namespace {

using email_crypto::ManifestCiphertextTransport;
using manifest_test::TestEntity;
using manifest_test::TestManifestBuilder;
using manifest_test::TestRecipient;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

using Call = std::function<void()>;

NormalizedJxmailAddress Addr(const std::string& text) { return NormalizedJxmailAddress(text); }

const NormalizedJxmailAddress kNoReader("");

auto FailsValidation(const std::string& text) {
  return ThrowsInternalError<ClientException>(13001, 0, "validate_manifest: " + text);
}

auto FailsNonempty(const std::string& name) {
  return ThrowsInternalError<ClientException>(13001, 0,
                                              "check_nonempty: " + name + " may not be empty");
}

auto FailsCheckSize(const std::string& name, std::size_t size, std::size_t expected) {
  return ThrowsInternalError<ClientException>(8004, 0,
                                              "check_size: " + name + " size is " +
                                                  std::to_string(size) + ", should be " +
                                                  std::to_string(expected));
}

auto FailsCryptoCheck(const std::string& text) {
  return ::testing::Throws<jexobox::CryptoException>(
      ::testing::Property(&std::exception::what, ::testing::StrEq(text)));
}

auto FailsSignature() { return ::testing::Throws<jexobox::CryptoException>(); }

// A validation of a manifest that the builder signs for alice, as its
// creator checks it, unless a test says otherwise.
struct Validation {
  TestManifestBuilder builder;
  ManifestCiphertextTransport transport;
  std::string header;
  NormalizedJxmailAddress sender{"alice@example.com"};
  std::vector<EmailEntity> sender_entities{TestEntity("alice@example.com")};
  std::optional<EmailEntity> signer;
  NormalizedJxmailAddress reader{""};
  ManifestValidationPoint point = ManifestValidationPoint::CREATE_MANIFEST;
  MailboxType mailbox = MailboxType::NONE;

  explicit Validation(TestManifestBuilder from = TestManifestBuilder())
      : builder(std::move(from)),
        transport(builder.Build()),
        header(builder.Header()),
        signer(builder.Signer()) {}

  Validation& At(ManifestValidationPoint at, const std::string& by = "",
                 MailboxType in = MailboxType::NONE) {
    point = at;
    reader = Addr(by);
    mailbox = in;
    return *this;
  }

  RecipientCheck Run() const {
    return validate_manifest(transport, header, sender, sender_entities,
                             signer ? &*signer : nullptr, reader, point, mailbox);
  }
  Call Runner() const {
    return [this] { Run(); };
  }
};

email_crypto::RecipientBoxes_RecipientBox& BoxOf(ManifestCiphertextTransport& transport,
                                                 const std::string& address) {
  for (auto& box : *transport.mutable_recipient_boxes()->mutable_boxes()) {
    if (box.recipient_email_address().email() == address) return box;
  }
  throw std::logic_error("no box for " + address);
}

void FlipFirstByte(std::string* bytes) { (*bytes)[0] = static_cast<char>((*bytes)[0] ^ 1); }

TEST(ValidateManifest, AcceptsWhatTheBuilderSigns) {
  Validation v;
  EXPECT_EQ(v.Run(), RecipientCheck::BOUND);
}

TEST(ValidateManifest, AKeyOfARevokedDeviceStillIdentifiesTheSigner) {
  // Whether the key is still good is the reader's verdict, not a reason to
  // reject the manifest.
  Validation v;
  const EmailEntity claimed = *v.signer;
  const DeviceSigningPublicKey current = v.builder.SignerKey().to_public_key();
  const DeviceSigningPublicKey revoked(current.get_jb_device_id(), current.get_device_generation(),
                                       current.get_public_key(), KeyValidity::INVALID);
  v.signer.emplace(claimed.get_email_address(), claimed.get_entity_id(), std::nullopt,
                   std::vector<DeviceSigningPublicKey>{revoked}, claimed.get_seqno(),
                   claimed.get_adn(), claimed.get_fp_tails());
  EXPECT_EQ(v.Run(), RecipientCheck::BOUND);
}

struct VersionCase {
  uint64_t version;
  ManifestValidationPoint point;
  int error;  // 0: accepted
};

TEST(ValidateManifest, VersionWindowPerPoint) {
  using P = ManifestValidationPoint;
  const std::vector<VersionCase> cases = {
      {19, P::DECRYPT, 16},
      {20, P::DECRYPT, 0},
      {21, P::DECRYPT, 0},
      {22, P::DECRYPT, 0},
      {23, P::DECRYPT, 13003},
      {20, P::DOCTOR, 16},
      {21, P::DOCTOR, 16},
      {22, P::DOCTOR, 0},
      {23, P::DOCTOR, 13003},
      {20, P::CREATE_MANIFEST, 16},
      {21, P::CREATE_MANIFEST, 16},
      {22, P::CREATE_MANIFEST, 0},
      {23, P::CREATE_MANIFEST, 13003},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " at " + to_string(c.point));
    // The sender reading its sent copy: the commitments of every version are
    // checked, and only a signed one binds the boxes.
    Validation v(TestManifestBuilder().Version(c.version));
    v.At(c.point, "alice@example.com", MailboxType::SENT);
    if (c.error == 0) {
      EXPECT_EQ(v.Run(), c.version < 21 ? RecipientCheck::UNBOUND : RecipientCheck::BOUND);
    } else if (c.error == 16) {
      EXPECT_THAT(v.Runner(),
                  ThrowsInternalError<ClientException>(
                      16, 0,
                      "validate_manifest: mail received with manifest version too old: " +
                          std::to_string(c.version) + ", min version " +
                          std::to_string(get_min_manifest_version(c.point)) +
                          " in validation point " + to_string(c.point)));
    } else {
      EXPECT_THAT(v.Runner(),
                  ThrowsInternalError<ClientException>(
                      13003, 0, "validate_manifest: unrecognized manifest version: 23"));
    }
  }
}

TEST(ValidateManifest, MinVersionOfAnUnknownPointIsAnError) {
  EXPECT_EQ(get_min_manifest_version(ManifestValidationPoint::DECRYPT), 20u);
  EXPECT_EQ(get_min_manifest_version(ManifestValidationPoint::DOCTOR), 22u);
  EXPECT_EQ(get_min_manifest_version(ManifestValidationPoint::CREATE_MANIFEST), 22u);
  EXPECT_THAT([] { get_min_manifest_version(static_cast<ManifestValidationPoint>(4)); },
              ThrowsInternalError<ClientException>(
                  13001, 0,
                  "get_min_manifest_version: invalid validation point: <unknown validation "
                  "point: 4>"));
}

TEST(ValidateManifest, RecipientCommitmentOfEachVersion) {
  Validation v20(TestManifestBuilder().Version(20));
  v20.At(ManifestValidationPoint::DECRYPT, "alice@example.com", MailboxType::SENT);
  FlipFirstByte(v20.transport.mutable_recipient_commitment()->mutable_hash());
  EXPECT_THAT(v20.Runner(), FailsValidation("computed recipient commitment mismatch"));
  v20.transport.clear_recipient_commitment_key();
  EXPECT_THAT(v20.Runner(), FailsNonempty("recipient commitment key"));

  // From 21 on the commitment is signed, and the HMAC form must be gone.
  Validation v21(TestManifestBuilder().Version(21));
  v21.At(ManifestValidationPoint::DECRYPT, "alice@example.com", MailboxType::SENT);
  v21.transport.mutable_recipient_commitment()->set_hash(std::string(32, 'c'));
  EXPECT_THAT(v21.Runner(), FailsCheckSize("recipient commitment", 32, 0));
  v21.transport.clear_recipient_commitment();
  v21.transport.set_recipient_commitment_key(std::string(32, 'k'));
  EXPECT_THAT(v21.Runner(), FailsCheckSize("recipient commitment key", 32, 0));
}

struct TamperCase {
  const char* name;
  std::function<void(ManifestCiphertextTransport&)> tamper;
  ::testing::Matcher<Call> fails;
};

TEST(ValidateManifest, EveryCheckOfASignedManifest) {
  using T = ManifestCiphertextTransport;
  const std::vector<TamperCase> cases = {
      {"no signer id", [](T& t) { t.mutable_signer_id()->clear_id(); },
       FailsNonempty("signer ID in signed email")},
      {"other signer id", [](T& t) { t.mutable_signer_id()->set_id("id:mallory@example.com"); },
       FailsValidation("manifest signer entity ID does not match provided signer")},
      {"unknown signer type", [](T& t) { t.mutable_signer_id()->set_entity_type(9); },
       FailsValidation("Unrecognized signer entity type: 9")},
      {"external signer", [](T& t) { t.mutable_signer_id()->set_entity_type(3); },
       FailsValidation("Signer entity type must not be external")},
      {"other signer type", [](T& t) { t.mutable_signer_id()->set_entity_type(2); },
       FailsValidation("manifest singer entity type does not match provided signer")},
      {"seed key as signer", [](T& t) { t.mutable_signer_kid()->mutable_kid()->set_key_type(2); },
       FailsValidation("Only DEVICE keys are currently supported for signer, found key of type "
                       "PER_USER_EMAIL_SEED")},
      {"no signer address", [](T& t) { t.mutable_signer_email_address()->clear_email(); },
       FailsNonempty("signer email address")},
      // Compared as sent: another spelling of the same mailbox does not do.
      {"signer address spelt otherwise",
       [](T& t) { t.mutable_signer_email_address()->set_email("Alice@example.com"); },
       FailsValidation("manifest signer email address does not match provided signer")},
      {"other sender", [](T& t) { t.mutable_sender_email_address()->set_email("bob@example.com"); },
       FailsValidation("manifest sender email address does not match provided sender")},
      {"short signing key", [](T& t) { t.mutable_public_signing_key()->mutable_key()->pop_back(); },
       FailsCheckSize("public signing key", 33, 34)},
      {"short ephemeral key",
       [](T& t) { t.mutable_ephemeral_sender_public_encryption_key()->mutable_key()->pop_back(); },
       FailsCheckSize("sender ephemeral public encryption key", 33, 34)},
      {"unknown signing device", [](T& t) { t.mutable_signer_kid()->set_device_id("other"); },
       ThrowsInternalError<KeyAccessError>(1, 25, StartsWith("signing key not found"))},
      {"no recipient id",
       [](T& t) { BoxOf(t, "bob@example.com").mutable_recipient_id()->clear_id(); },
       FailsNonempty("box recipient ID")},
      {"unknown recipient type",
       [](T& t) { BoxOf(t, "bob@example.com").mutable_recipient_id()->set_entity_type(9); },
       ThrowsInternalError<ClientException>(13001, 0,
                                            "validate_box: Unrecognized recipient entity type: 9")},
      {"no recipient address",
       [](T& t) {
         // Still sorts first, so it is the box looked at first.
         t.mutable_recipient_boxes()->mutable_boxes(0)->clear_recipient_email_address();
       },
       FailsNonempty("box recipient email")},
      {"keyed box without sealed key",
       [](T& t) { BoxOf(t, "bob@example.com").clear_sealed_key_box(); }, FailsNonempty("key box")},
      {"short box key",
       [](T& t) {
         BoxOf(t, "bob@example.com")
             .mutable_recipient_public_encryption_key()
             ->mutable_key()
             ->pop_back();
       },
       FailsCheckSize("box recipient public key", 33, 34)},
      {"forged access token",
       [](T& t) {
         FlipFirstByte(BoxOf(t, "carol@example.com")
                           .mutable_recipient_sigchain_access_token()
                           ->mutable_signature()
                           ->mutable_sig());
       },
       ThrowsInternalError<ClientException>(
           1, 74, StartsWith("verify_recipient_sigchain_access_token: "))},
      {"missing access token",
       [](T& t) { BoxOf(t, "carol@example.com").clear_recipient_sigchain_access_token(); },
       ThrowsInternalError<ClientException>(1, 74,
                                            "verify_recipient_sigchain_access_token: from_string: "
                                            "DetachedSig k size is 0, should be "
                                            "equal to 64")},
      {"short BCC commitment", [](T& t) { t.mutable_bcc_commitment()->mutable_hash()->pop_back(); },
       ThrowsInternalError<InternalError>(
           1, 60, "protoBytesToHash: unexpected input length 31 expected: 32")},
      {"no manifest ciphertext", [](T& t) { t.clear_manifest_ciphertext(); },
       FailsNonempty("ciphertext")},
      {"no BCC commitment key", [](T& t) { t.clear_bcc_commitment_key(); },
       FailsNonempty("BCC commitment key")},
      {"short commitment signature",
       [](T& t) { t.mutable_recipient_commitment_signature()->mutable_sig()->pop_back(); },
       FailsCryptoCheck("from_string: DetachedSig k size is 63, should be equal to 64")},
      {"forged commitment signature",
       [](T& t) { FlipFirstByte(t.mutable_recipient_commitment_signature()->mutable_sig()); },
       FailsSignature()},
      // What the commitment signature covers: every keyed box's binding.
      {"box key id changed",
       [](T& t) {
         BoxOf(t, "bob@example.com").mutable_recipient_encryption_kid()->set_generation(2);
       },
       FailsSignature()},
      {"box removed", [](T& t) { t.mutable_recipient_boxes()->mutable_boxes()->RemoveLast(); },
       FailsSignature()},
      {"manifest ciphertext changed", [](T& t) { FlipFirstByte(t.mutable_manifest_ciphertext()); },
       FailsSignature()},
      {"history root added", [](T& t) { t.mutable_jtt_root()->mutable_epno()->set_number(1); },
       FailsSignature()},
      {"sigmat extension added",
       [](T& t) { t.mutable_recipient_sigmat_xport()->set_spare_bytes("x"); }, FailsSignature()},
      {"password expiry too short", [](T& t) { t.set_password_expiration_seconds(60); },
       ThrowsInternalError<ClientException>(1, 0,
                                            "validate_manifest: password expiration seconds (60s) "
                                            "below minimum (3600s)")},
  };
  for (const TamperCase& c : cases) {
    SCOPED_TRACE(c.name);
    Validation v;
    c.tamper(v.transport);
    EXPECT_THAT(v.Runner(), c.fails);
  }
}

TEST(ValidateManifest, BccMismatchNamesOnlyTheHeaderLength) {
  Validation v;
  v.header = "dave@example.com";
  const std::string sent = hexEncodeUnchecked(v.transport.bcc_commitment().hash());
  EXPECT_THAT(v.Runner(), FailsValidation("BCC commitment: " + sent +
                                          " does not match BCC header of 16 bytes"));
}

TEST(ValidateManifest, OnlyTheSendersOwnCopyChecksTheCommitments) {
  Validation v;
  v.header = "someone else";
  FlipFirstByte(v.transport.mutable_recipient_commitment_signature()->mutable_sig());

  // Incoming mail: a recipient may not learn the blind copies; nothing is
  // checked and the verdict says so.
  v.At(ManifestValidationPoint::DECRYPT, "bob@example.com", MailboxType::INCOMING);
  EXPECT_EQ(v.Run(), RecipientCheck::UNCHECKED);
  // Nor is the sender's incoming copy (sent to itself), whose boxes then
  // prove nothing.
  v.At(ManifestValidationPoint::DECRYPT, "alice@example.com", MailboxType::INCOMING);
  EXPECT_EQ(v.Run(), RecipientCheck::UNBOUND);
  // A recipient that is not the sender reading from another mailbox.
  v.At(ManifestValidationPoint::DECRYPT, "bob@example.com", MailboxType::SENT);
  EXPECT_EQ(v.Run(), RecipientCheck::UNCHECKED);

  v.At(ManifestValidationPoint::DECRYPT, "alice@example.com", MailboxType::SENT);
  EXPECT_THAT(v.Runner(), ThrowsInternalError<ClientException>(
                              13001, 0, HasSubstr("does not match BCC header of 12 bytes")));

  Validation good;
  good.At(ManifestValidationPoint::DECRYPT, "alice@example.com", MailboxType::SENT);
  EXPECT_EQ(good.Run(), RecipientCheck::BOUND);
}

TEST(ValidateManifest, WithoutTheBccCheckTheCommitmentMustStillBeAHash) {
  // Key-less boxes make no binding, so only the final size check sees it.
  Validation v(
      TestManifestBuilder().Recipients({{"vu@example.com", EntityType::VIRTUAL_USER, false}}));
  v.At(ManifestValidationPoint::DECRYPT, "vu@example.com", MailboxType::INCOMING);
  EXPECT_EQ(v.Run(), RecipientCheck::UNCHECKED);
  v.transport.mutable_bcc_commitment()->mutable_hash()->pop_back();
  EXPECT_THAT(v.Runner(), FailsCheckSize("BCC commitment hash", 31, 32));
}

TEST(ValidateManifest, OnlyTheFirstBoxOfAnAddressCounts) {
  Validation v;
  auto* boxes = v.transport.mutable_recipient_boxes()->mutable_boxes();
  email_crypto::RecipientBoxes_RecipientBox duplicate = BoxOf(v.transport, "bob@example.com");
  duplicate.mutable_recipient_encryption_kid()->set_generation(9);

  // After the original: ignored, so it adds no second commitment entry.
  *boxes->Add() = duplicate;
  EXPECT_EQ(v.Run(), RecipientCheck::BOUND);

  // Before it: the duplicate is the one that counts.
  boxes->RemoveLast();
  const auto original = *boxes;
  boxes->Clear();
  *boxes->Add() = duplicate;
  for (const auto& box : original) *boxes->Add() = box;
  EXPECT_THAT(v.Runner(), FailsSignature());
}

TEST(ValidateManifest, BoxesAreTakenInAddressOrder) {
  // Transport order does not matter: the commitment is rebuilt in address
  // order.
  Validation v;
  auto* boxes = v.transport.mutable_recipient_boxes()->mutable_boxes();
  boxes->SwapElements(0, 1);
  EXPECT_EQ(v.Run(), RecipientCheck::BOUND);
}

TEST(ValidateManifest, AReaderChecksOnlyItsOwnAccessToken) {
  Validation v;
  FlipFirstByte(BoxOf(v.transport, "carol@example.com")
                    .mutable_recipient_sigchain_access_token()
                    ->mutable_signature()
                    ->mutable_sig());
  v.At(ManifestValidationPoint::DECRYPT, "bob@example.com", MailboxType::INCOMING);
  EXPECT_EQ(v.Run(), RecipientCheck::UNCHECKED);
  v.At(ManifestValidationPoint::DECRYPT, "carol@example.com", MailboxType::INCOMING);
  EXPECT_THAT(v.Runner(), ThrowsInternalError<ClientException>(
                              1, 74, StartsWith("verify_recipient_sigchain_access_token: ")));
}

TEST(ValidateManifest, OtherBoxesAreStillSizeCheckedOnDecryption) {
  Validation v;
  v.At(ManifestValidationPoint::DECRYPT, "bob@example.com", MailboxType::INCOMING);
  auto& carol = BoxOf(v.transport, "carol@example.com");
  // Without its sealed key another reader's box is not looked into.
  const std::string sealed = carol.sealed_key_box();
  carol.clear_sealed_key_box();
  EXPECT_EQ(v.Run(), RecipientCheck::UNCHECKED);
  carol.set_sealed_key_box(sealed);
  carol.mutable_recipient_public_encryption_key()->mutable_key()->pop_back();
  EXPECT_THAT(v.Runner(), FailsCheckSize("box recipient public key", 33, 34));
}

TEST(ValidateManifest, SenderDefaultsToTheSigner) {
  Validation v;
  ASSERT_FALSE(v.transport.has_sender_email_address());
  EXPECT_EQ(extract_sender_email(v.transport), Addr("alice@example.com"));
  v.sender = Addr("boss@example.com");
  v.sender_entities = {TestEntity("boss@example.com"), TestEntity("alice@example.com")};
  EXPECT_THAT(v.Runner(),
              FailsValidation("manifest sender email address does not match provided sender"));
}

TEST(ValidateManifest, ADelegateSignsForItsPrincipal) {
  Validation v(TestManifestBuilder().Sender("Boss+work@Example.com"));
  EXPECT_EQ(extract_sender_email(v.transport), Addr("boss@example.com"));
  v.sender = Addr("boss@example.com");
  v.sender_entities = {TestEntity("boss@example.com"), TestEntity("alice@example.com")};
  EXPECT_EQ(v.Run(), RecipientCheck::BOUND);

  v.sender_entities = {TestEntity("boss@example.com")};
  for (const auto point : {ManifestValidationPoint::CREATE_MANIFEST,
                           ManifestValidationPoint::DOCTOR, ManifestValidationPoint::DECRYPT}) {
    v.At(point, "bob@example.com", MailboxType::INCOMING);
    EXPECT_THAT(v.Runner(), FailsValidation(to_string(point) +
                                            " signer: alice@example.com is not a current delegate "
                                            "member for: boss@example.com"));
  }
}

TEST(ValidateManifest, AnyMemberMaySignForAGroup) {
  Validation v(TestManifestBuilder().Sender("team@example.com"));
  v.sender = Addr("team@example.com");
  v.sender_entities = {TestEntity("team@example.com", EntityType::E2E_GROUP)};
  EXPECT_EQ(v.Run(), RecipientCheck::BOUND);
  // Only a group heads the list for the exemption.
  v.sender_entities = {TestEntity("team@example.com", EntityType::E2E_USER),
                       TestEntity("other@example.com", EntityType::E2E_GROUP)};
  EXPECT_THAT(v.Runner(), ThrowsInternalError<ClientException>(
                              13001, 0, HasSubstr("is not a current delegate member for")));
}

TEST(ValidateManifest, PasswordExpirationLimits) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, ""},
      {3599, "password expiration seconds (3599s) below minimum (3600s)"},
      {3600, ""},
      {2592000, ""},
      {2592001, "password expiration seconds (2592001s) above maximum (2592000s)"},
  };
  for (const auto& [seconds, error] : cases) {
    SCOPED_TRACE(seconds);
    Validation v(TestManifestBuilder().PasswordExpiration(seconds));
    if (error.empty()) {
      EXPECT_EQ(v.Run(), RecipientCheck::BOUND);
    } else {
      EXPECT_THAT(v.Runner(),
                  ThrowsInternalError<ClientException>(1, 0, "validate_manifest: " + error));
    }
  }
}

TEST(ValidateManifest, UnsignedMailCarriesNoSignerFields) {
  Validation v(TestManifestBuilder().Unsigned());
  v.signer.reset();
  EXPECT_EQ(v.Run(), RecipientCheck::UNCHECKED);
  EXPECT_FALSE(manifest_is_signed(v.transport));

  using T = ManifestCiphertextTransport;
  const std::vector<TamperCase> cases = {
      {"signer id", [](T& t) { t.mutable_signer_id(); },
       FailsValidation("signer ID should not be present on unsigned mail")},
      {"signing key", [](T& t) { t.mutable_public_signing_key(); },
       FailsValidation("public signing key should not be present on unsigned mail")},
      {"signer kid", [](T& t) { t.mutable_signer_kid(); },
       FailsValidation("signing kid should not be present on unsigned mail")},
      {"signer address", [](T& t) { t.mutable_signer_email_address(); },
       FailsValidation("signer email should not be present on unsigned mail")},
      {"sender address", [](T& t) { t.mutable_sender_email_address(); },
       FailsValidation("sender email should not be present on unsigned mail")},
      {"access token",
       [](T& t) {
         BoxOf(t, "bob@example.com")
             .mutable_recipient_sigchain_access_token()
             ->mutable_signature()
             ->set_sig(std::string(64, 's'));
       },
       FailsCheckSize("box recipient sigchain access token", 64, 0)},
  };
  for (const TamperCase& c : cases) {
    SCOPED_TRACE(c.name);
    Validation tampered = v;
    c.tamper(tampered.transport);
    EXPECT_THAT(tampered.Runner(), c.fails);
  }
}

TEST(ValidateManifest, CheckNonemptyNamesTheField) {
  EXPECT_NO_THROW(check_nonempty("x", "thing"));
  EXPECT_THAT([] { check_nonempty("", "thing"); }, FailsNonempty("thing"));
}

TEST(ManifestReaders, UntrustedSignerIsWhatTheTransportClaims) {
  TestManifestBuilder builder;
  ManifestCiphertextTransport transport = builder.Build();
  ASSERT_TRUE(manifest_is_signed(transport));

  const EmailEntity signer = extract_untrusted_signer(transport);
  EXPECT_EQ(signer.get_email_address(), Addr("alice@example.com"));
  EXPECT_TRUE(signer.equals(Addr("alice@example.com"), transport.signer_id()));
  EXPECT_FALSE(signer.has_encryption_key());
  EXPECT_EQ(signer.get_seqno(), 7u);
  EXPECT_EQ(signer.get_adn(), "example.com");
  const DeviceSigningPublicKey key =
      signer.get_signing_key_by_kid(transport.signer_kid(), SignerRequirement::CURRENT_ONLY);
  EXPECT_EQ(key.get_public_key(), builder.SignerKey().get_keypair().PublicKey());
  EXPECT_EQ(key.get_jb_device_id(), builder.Users().DeviceID("alice@example.com"));
  EXPECT_EQ(key.get_device_generation(),
            builder.SignerKey().to_public_key().get_device_generation());

  transport.clear_signer_snapshot();
  const EmailEntity without_snapshot = extract_untrusted_signer(transport);
  ASSERT_TRUE(without_snapshot.has_seqno());
  EXPECT_EQ(without_snapshot.get_seqno(), 0u);

  transport.mutable_public_signing_key()->mutable_key()->pop_back();
  EXPECT_THAT([&] { extract_untrusted_signer(transport); },
              FailsCryptoCheck("from_string: PublicKey k size is 33, should be equal to 34"));

  transport.mutable_signer_kid()->clear_device_id();
  EXPECT_FALSE(manifest_is_signed(transport));
}

}  // namespace
}  // namespace jexobase::jxmail
