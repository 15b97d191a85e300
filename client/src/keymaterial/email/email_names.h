#pragma once

// The names of the e-mail enumerations and the texts of the e-mail option
// and verdict records, for log lines and error messages. The host sees the
// public ones only as values: these functions are the library's own.

#include <string>

#include "api/email_identity_status.h"
#include "api/email_verification.h"
#include "api/entity_type.h"
#include "api/key_resolution_options.h"
#include "api/manifest_version_obsolescence.h"
#include "api/user_setting_type.h"
#include "keymaterial/email/key_type.h"

namespace jexobase {

std::string to_string(jxmail::EntityType const& value);
std::string to_string(jxmail::EmailVerificationStatus const& value);
std::string to_string(jxmail::EmailVerificationCode const& value);
std::string to_string(jxmail::EmailE2EEStatus const& value);
std::string to_string(jxmail::EmailIdentityStatus const& value);
std::string to_string(jxmail::KeyResolutionMethod const& value);
std::string to_string(jxmail::MailboxType const& value);
std::string to_string(jxmail::KeyType const& value);
std::string to_string(jxmail::FingerprintVerificationStatus const& value);
std::string to_string(jxmail::UserSettingType const& value);
std::string to_string(jxmail::ManifestVersionObsolescence const& value);

// The entity type's name, "@" and the ADN.
std::string to_string(jxmail::EntityResolution const& value);
std::string to_string(jxmail::KeyResolutionOptions const& value);
// The text of its mailbox type.
std::string to_string(jxmail::DecryptOptions const& value);
std::string to_string(jxmail::EmailVerification const& value);

}  // namespace jexobase
