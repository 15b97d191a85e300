#include "keymaterial/email/email_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "email/manifest_validation_point.h"
#include "support/expect_names.h"

namespace jexobase {
namespace {

using testing_util::ExpectNames;

TEST(EmailNamesTest, UnsignedValuesPrintWithoutSign) {
  ExpectNames<ManifestValidationPoint>(
      {{1, "CREATE_MANIFEST"}, {2, "DOCTOR"}, {3, "DECRYPT"}},
      {{0, "<unknown validation point: 0>"}, {4, "<unknown validation point: 4>"}});
  EXPECT_EQ(to_string(static_cast<jxmail::MailboxType>(UINT32_MAX)),
            "<unknown mailbox type: 4294967295>");
}

TEST(EmailNamesTest, EmailEnumerations) {
  ExpectNames<jxmail::EntityType>({{0, "UNKNOWN"},
                                   {1, "E2E_USER"},
                                   {2, "E2E_GROUP"},
                                   {3, "EXTERNAL"},
                                   {4, "CSMS"},
                                   {5, "SERVER_DH"},
                                   {6, "PLAINTEXT_GROUP"},
                                   {7, "VIRTUAL_USER"},
                                   {8, "PREPROVISION_USER"}},
                                  {{9, "<unknown entity type: 9>"}});
  ExpectNames<jxmail::EmailVerificationStatus>({{0, "FATAL"}, {1, "WARN"}, {2, "SUCCESS"}},
                                               {{3, "<unknown status: 3>"}});
  ExpectNames<jxmail::EmailVerificationCode>(
      {{0, "SIGNED"}, {1, "REVOKED_KEY_ACTIVE_DEVICE"}, {2, "REVOKED_DEVICE"}, {3, "UNSIGNED"}},
      {{4, "<unknown code 4>"}});
  ExpectNames<jxmail::EmailE2EEStatus>({{0, "NOT_E2EE"}, {1, "IS_E2EE"}},
                                       {{2, "<unknown e2ee type: 2>"}});
  ExpectNames<jxmail::EmailIdentityStatus>(
      {{0, "NO_IDENTITY"},
       {1, "VALID_IDENTITY"},
       {2, "VALID_IDENTITY_NO_KEYS"},
       {3, "MAILING_LIST_NO_IDENTITY"},
       {4, "VIRTUAL_USER_NO_IDENTITY"}},
      {{5, "<unknown status: 5>"}, {-1, "<unknown status: -1>"}});
  ExpectNames<jxmail::KeyResolutionMethod>({{0, "ExternalDisallowed"},
                                            {1, "ExternalPlaintext"},
                                            {2, "ExternalPasswordEncrypted"},
                                            {3, "Draft"},
                                            {4, "ExternalIgnore"}},
                                           {{5, "<unknown resolution method: 5>"}});
  ExpectNames<jxmail::MailboxType>({{0, "NONE"}, {1, "INCOMING"}, {2, "OUTGOING"}, {3, "SENT"}},
                                   {{4, "<unknown mailbox type: 4>"}});
  ExpectNames<jxmail::KeyType>({{0, "NONE"},
                                {1, "DEVICE"},
                                {2, "PER_USER_EMAIL_SEED"},
                                {3, "EXTERNAL_PLAINTEXT"},
                                {4, "EXTERNAL_PASSWORD_ENCRYPTED"},
                                {5, "CSMS"},
                                {6, "DH_SEED"},
                                {7, "PER_GROUP_EMAIL_SEED"}},
                               {{8, "<unknown key type: 8>"}});
  ExpectNames<jxmail::FingerprintVerificationStatus>(
      {{0, "UNVERIFIED"}, {1, "VERIFIED"}},
      {{2, "<unknown fingerprint verification status: 2>"},
       {-2, "<unknown fingerprint verification status: -2>"}});
  ExpectNames<jxmail::UserSettingType>({{0, "SIGNATURE"}, {1, "VACATION_RESPONSE"}},
                                       {{2, "<unknown user setting type: 2>"}});
  ExpectNames<jxmail::ManifestVersionObsolescence>(
      {{0, "OKAY"}, {1, "OBSOLETE"}},
      {{2, "<unknown obsolescence: 2>"}, {-1, "<unknown obsolescence: -1>"}});
}

TEST(EmailNamesTest, EmailRecords) {
  EXPECT_EQ(to_string(jxmail::EntityResolution{jxmail::EntityType::E2E_GROUP, "corp.example"}),
            "E2E_GROUP@corp.example");
  EXPECT_EQ(to_string(jxmail::EntityResolution{}), "UNKNOWN@");
  EXPECT_EQ(to_string(jxmail::KeyResolutionOptions{jxmail::KeyResolutionMethod::ExternalPlaintext,
                                                   false, 3600}),
            "method: ExternalPlaintext; force_latest: false; password_expiration_seconds: 3600s");
  EXPECT_EQ(to_string(jxmail::DecryptOptions{jxmail::MailboxType::SENT}), "SENT");
  EXPECT_EQ(to_string(jxmail::DecryptOptions{static_cast<jxmail::MailboxType>(9)}),
            "<unknown mailbox type: 9>");
}

TEST(EmailNamesTest, EmailVerification) {
  jxmail::EmailVerification v;
  v.status = jxmail::EmailVerificationStatus::WARNING;
  v.code = jxmail::EmailVerificationCode::REVOKED_DEVICE;
  v.msg = "signer revoked";
  v.e2ee_status = jxmail::EmailE2EEStatus::IS_E2EE;
  v.delegate_signer = "boss@corp.example";
  v.signer_is_not_delegate = true;
  v.claimed_signer_resolution = {jxmail::EntityType::E2E_USER, "corp.example"};
  v.current_signer_resolution = {jxmail::EntityType::EXTERNAL, ""};
  const std::string head =
      "status=WARN; code=REVOKED_DEVICE; msg=signer revoked; e2ee_status=IS_E2EE; "
      "delegate_signer=boss@corp.example; signer_is_not_delegate=true; "
      "claimed_signer_resolution=E2E_USER@corp.example; current_signer_resolution=EXTERNAL@; "
      "verified_recipient_resolutions=[";
  EXPECT_EQ(to_string(v), head + "]");

  v.verified_recipient_resolutions["a@x"] = {jxmail::EntityType::E2E_USER, "x"};
  EXPECT_EQ(to_string(v), head + "a@x: E2E_USER@x]");

  v.verified_recipient_resolutions["b@y"] = {jxmail::EntityType::CSMS, "y"};
  // Entries follow the map's own iteration order.
  std::string items;
  for (const auto& [address, resolution] : v.verified_recipient_resolutions) {
    if (!items.empty()) items += ", ";
    items += address + ": " + to_string(resolution);
  }
  EXPECT_EQ(to_string(v), head + items + "]");
  EXPECT_TRUE(items == "a@x: E2E_USER@x, b@y: CSMS@y" || items == "b@y: CSMS@y, a@x: E2E_USER@x")
      << items;
}

}  // namespace
}  // namespace jexobase
