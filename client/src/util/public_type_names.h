#pragma once

// The names of enumerations of the host's value types that several areas
// print, and the text of the user-init options, for log lines and error
// messages. They are the library's own: a public header may not declare
// them, since the host could not link them.

#include <string>

#include "api/contact_history_status.h"
#include "api/ensure_device_is_provisioned_result.h"
#include "api/group_member_type.h"
#include "api/init_user_persistent_auth_options.h"
#include "api/participant_verification_status.h"

namespace jexobase {

std::string to_string(EnsureDeviceIsProvisionedResult::Result value);
std::string to_string(InitUserPersistentAuthOptions::Reason value);
std::string to_string(InitUserPersistentAuthOptions const& value);

// These three are defined beside the public types whose printf uses them
// (api/group_member.cc, api/participant_contact_history.cc,
// api/participant_info_user_identity.cc): the public floor cannot include
// this header.
std::string to_string(GroupMemberType const& value);
std::string to_string(ContactHistoryStatus const& value);
std::string to_string(ParticipantVerificationStatus const& value);

}  // namespace jexobase
