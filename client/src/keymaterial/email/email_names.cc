/*
 * Turns the e-mail enumerations and records into text by looking names up in fixed tables. Each
 * enum overload hands its value, its table and a prefix for unknown values to NameOr, and the
 * record overloads join the results of the enum overloads with their plain fields. The functions
 * sit in jexobase while the types sit in jexobase::jxmail, so argument-dependent lookup does not
 * find them, and callers outside jexobase have to qualify the call.
 */
#include "keymaterial/email/email_names.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/enum_names.h"

namespace jexobase {
namespace {

// A name's position is its enumerator's number, so E2E_GROUP stands for 2. The order must follow
// the enum, and the size must grow with it: one name too many fails to compile, but one too few
// silently leaves an empty name at the end.
constexpr std::array<std::string_view, 9> kEmailEntityTypeNames = {
    "UNKNOWN",   "E2E_USER",        "E2E_GROUP",    "EXTERNAL",          "CSMS",
    "SERVER_DH", "PLAINTEXT_GROUP", "VIRTUAL_USER", "PREPROVISION_USER",
};

constexpr std::array<std::string_view, 3> kEmailVerificationStatusNames = {"FATAL", "WARN",
                                                                           "SUCCESS"};

// Zero is a real value both here and in the status table, so a zeroed record prints FATAL beside
// SIGNED rather than an unknown marker.
constexpr std::array<std::string_view, 4> kEmailVerificationCodeNames = {
    "SIGNED",
    "REVOKED_KEY_ACTIVE_DEVICE",
    "REVOKED_DEVICE",
    "UNSIGNED",
};

constexpr std::array<std::string_view, 2> kEmailE2EEStatusNames = {"NOT_E2EE", "IS_E2EE"};

constexpr std::array<std::string_view, 5> kEmailIdentityStatusNames = {
    "NO_IDENTITY",
    "VALID_IDENTITY",
    "VALID_IDENTITY_NO_KEYS",
    "MAILING_LIST_NO_IDENTITY",
    "VIRTUAL_USER_NO_IDENTITY",
};

// These names are in mixed case, unlike the other tables, which matters when searching logs.
constexpr std::array<std::string_view, 5> kKeyResolutionMethodNames = {
    "ExternalDisallowed", "ExternalPlaintext", "ExternalPasswordEncrypted", "Draft",
    "ExternalIgnore",
};

constexpr std::array<std::string_view, 4> kMailboxTypeNames = {"NONE", "INCOMING", "OUTGOING",
                                                               "SENT"};

constexpr std::array<std::string_view, 8> kKeyTypeNames = {
    "NONE", "DEVICE",  "PER_USER_EMAIL_SEED",  "EXTERNAL_PLAINTEXT", "EXTERNAL_PASSWORD_ENCRYPTED",
    "CSMS", "DH_SEED", "PER_GROUP_EMAIL_SEED",
};

constexpr std::array<std::string_view, 2> kFingerprintVerificationStatusNames = {"UNVERIFIED",
                                                                                 "VERIFIED"};

constexpr std::array<std::string_view, 2> kUserSettingTypeNames = {"SIGNATURE",
                                                                   "VACATION_RESPONSE"};

constexpr std::array<std::string_view, 2> kManifestVersionObsolescenceNames = {"OKAY", "OBSOLETE"};

}  // namespace

// The template argument is the integer type through which the value is read; it differs between
// the overloads, some of which use a signed type.
std::string to_string(jxmail::EntityType const& value) {
  return NameOr<std::uint32_t>(value, kEmailEntityTypeNames, "<unknown entity type: ");
}

std::string to_string(jxmail::EmailVerificationStatus const& value) {
  return NameOr<std::uint32_t>(value, kEmailVerificationStatusNames, "<unknown status: ");
}

std::string to_string(jxmail::EmailVerificationCode const& value) {
  return NameOr<std::uint32_t>(value, kEmailVerificationCodeNames, "<unknown code ");
}

std::string to_string(jxmail::EmailE2EEStatus const& value) {
  return NameOr<std::uint32_t>(value, kEmailE2EEStatusNames, "<unknown e2ee type: ");
}

// The prefix for unknown values is the same as for EmailVerificationStatus, so such a text alone
// does not tell which of the two enums it came from.
std::string to_string(jxmail::EmailIdentityStatus const& value) {
  return NameOr<std::int32_t>(value, kEmailIdentityStatusNames, "<unknown status: ");
}

std::string to_string(jxmail::KeyResolutionMethod const& value) {
  return NameOr<std::uint32_t>(value, kKeyResolutionMethodNames, "<unknown resolution method: ");
}

std::string to_string(jxmail::MailboxType const& value) {
  return NameOr<std::uint32_t>(value, kMailboxTypeNames, "<unknown mailbox type: ");
}

std::string to_string(jxmail::KeyType const& value) {
  return NameOr<std::uint32_t>(value, kKeyTypeNames, "<unknown key type: ");
}

std::string to_string(jxmail::FingerprintVerificationStatus const& value) {
  return NameOr<std::int32_t>(value, kFingerprintVerificationStatusNames,
                              "<unknown fingerprint verification status: ");
}

std::string to_string(jxmail::UserSettingType const& value) {
  return NameOr<std::uint32_t>(value, kUserSettingTypeNames, "<unknown user setting type: ");
}

std::string to_string(jxmail::ManifestVersionObsolescence const& value) {
  return NameOr<std::int32_t>(value, kManifestVersionObsolescenceNames, "<unknown obsolescence: ");
}

// With an empty ADN the text ends in the separator, as in "EXTERNAL@".
std::string to_string(jxmail::EntityResolution const& value) {
  return to_string(value.entity_type) + "@" + value.adn;
}

// The expiration is printed as a bare number of seconds with an "s" appended, so one hour reads
// "3600s".
std::string to_string(jxmail::KeyResolutionOptions const& value) {
  return "method: " + to_string(value.method) + "; force_latest: " + to_string(value.force_latest) +
         "; password_expiration_seconds: " + std::to_string(value.password_expiration_seconds) +
         "s";
}

std::string to_string(jxmail::DecryptOptions const& value) { return to_string(value.mailbox); }

std::string to_string(jxmail::EmailVerification const& value) {
  // The recipients are joined first, in the container's order. Two of them give "a: E2E_USER@x, b:
  // EXTERNAL@y", and none gives "[]" in the final text.
  std::string recipients;
  bool first = true;
  for (const auto& [address, resolution] : value.verified_recipient_resolutions) {
    if (!first) recipients += ", ";
    first = false;
    recipients += address + ": " + to_string(resolution);
  }
  // Message, signer and addresses go in unescaped, so a "; " inside one of them looks like a field
  // border; the text is for reading, not for parsing back.
  return "status=" + to_string(value.status) + "; code=" + to_string(value.code) +
         "; msg=" + value.msg + "; e2ee_status=" + to_string(value.e2ee_status) +
         "; delegate_signer=" + value.delegate_signer +
         "; signer_is_not_delegate=" + to_string(value.signer_is_not_delegate) +
         "; claimed_signer_resolution=" + to_string(value.claimed_signer_resolution) +
         "; current_signer_resolution=" + to_string(value.current_signer_resolution) +
         "; verified_recipient_resolutions=[" + recipients + "]";
}

}  // namespace jexobase
