#pragma once

// Conversions between the library's group member and its message form.

#include "api/group_member.h"
#include "raradiver/v1/group_member.pb.h"

namespace jexobase {

// The id, and the type when it is 1 or 2; any other type, and an absent
// one, gives NONE.
GroupMember GroupMemberFromProto(const raradiver::v1::GroupMember& proto);

// Both fields present, even for an empty id or the type NONE.
raradiver::v1::GroupMember GroupMemberToProto(const GroupMember& member);

}  // namespace jexobase
