#pragma once

// The words in which log lines, error messages and texts for the host name
// enumeration values and a few option records. Every value has a text: one
// without a name prints as a fixed text around its number.

#include <string>
#include <vector>

#include "api/contact_history_status.h"
#include "api/device_type.h"
#include "api/email_identity_status.h"
#include "api/email_verification.h"
#include "api/ensure_device_is_provisioned_result.h"
#include "api/entity_type.h"
#include "api/group_member_type.h"
#include "api/init_user_persistent_auth_options.h"
#include "api/key_resolution_options.h"
#include "api/manifest_version_obsolescence.h"
#include "api/participant_verification_status.h"
#include "api/user_setting_type.h"
#include "core/chain_type.h"
#include "core/link_type.h"
#include "core/sig_type.h"
#include "core/sigchain_app_key_index.h"
#include "email/manifest_validation_point.h"
#include "keymaterial/email/key_type.h"
#include "raradiver/v1/types.pb.h"
#include "voicemail/entity_type.h"

namespace jexobase {

std::string to_string(LinkType const& value);
std::string to_string(ChainType const& value);
std::string to_string(DeviceType const& value);
std::string to_string(SigType const& value);
std::string to_string(GroupMemberType const& value);
std::string to_string(SigchainAppKeyIndex const& value);
std::string to_string(EnsureDeviceIsProvisionedResult::Result value);
std::string to_string(InitUserPersistentAuthOptions::Reason value);
std::string to_string(ContactHistoryStatus const& value);
std::string to_string(raradiver::v1::SigchainToken_TokenType value);
std::string to_string(ParticipantVerificationStatus const& value);
std::string to_string(ManifestValidationPoint const& value);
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
std::string to_string(voicemail::EntityType const& value);

// "true" or "false".
std::string to_string(bool const& value);
// "[a,b]": the elements joined with "," and no blanks.
std::string to_string(std::vector<std::string> const& values);

// The entity type's name, "@" and the ADN.
std::string to_string(jxmail::EntityResolution const& value);
std::string to_string(jxmail::KeyResolutionOptions const& value);
// The text of its mailbox type.
std::string to_string(jxmail::DecryptOptions const& value);
std::string to_string(jxmail::EmailVerification const& value);
std::string to_string(InitUserPersistentAuthOptions const& value);

// The name of a cloud identifier: 0 "COMMERCIAL", 2 "GOVERNMENT".
std::string cloud_id_to_string(unsigned int cloud_id);

}  // namespace jexobase
