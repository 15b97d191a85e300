#pragma once

#include <cstdint>
#include <string>

#include "api/group_member_type.h"

namespace jexobase {

// The escrow admin of a user's account (always a user).
struct BasicEscrowAdminInfo {
  std::string member_id;
  GroupMemberType member_type = GroupMemberType::NONE;
  uint32_t latest_puk_generation = 0;  // of the admin's per-user key
  std::string fingerprint;             // of the admin user
  // The earliest per-user-key generation of the admin accessible in lockdown
  // mode; an escrow device matches the admin only from this generation on.
  uint32_t puk_generation = 0;
};

}  // namespace jexobase
