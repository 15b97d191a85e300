#pragma once

// Enumeration values read back from storage and peers: a number outside the
// known range becomes NONE instead of an enumerator that does not exist.

#include <cstdint>

#include "api/device_type.h"
#include "api/group_member_type.h"

namespace jexobase {

// The value when it is 1 to 6, else NONE.
inline DeviceType parse_device_type(int64_t value) {
  return (value >= 1 && value <= 6) ? static_cast<DeviceType>(value) : DeviceType::NONE;
}

// The value when it is 1 or 2, else NONE.
inline GroupMemberType parse_group_member_type(int64_t value) {
  return (value == 1 || value == 2) ? static_cast<GroupMemberType>(value) : GroupMemberType::NONE;
}

}  // namespace jexobase
