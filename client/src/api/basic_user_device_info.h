#pragma once

#include <cstdint>
#include <string>

#include "api/device_type.h"
#include "api/jb_device_id.h"

namespace jexobase {

// One device of a user's signature chain. Times are whole seconds since
// 1970-01-01 UTC.
struct BasicUserDeviceInfo {
  JBDeviceID device_id;
  uint64_t seqno = 0;  // of the chain link that added the device
  std::string name;
  DeviceType type = DeviceType::NONE;
  int32_t name_version = 0;
  int64_t added_at = 0;
  int64_t rotated_at = 0;         // last key rotation
  int64_t revoked_at = 0;         // 0 when not revoked
  int64_t approver_added_at = 0;  // when the device that approved this one was added
  // The chain record's flag; only devices with it set count as the local
  // device or as a backup key.
  bool chain_flag = false;
  // A device of the library's own user, other than the local one, added
  // after the highest sequence number dismissed in the chain inbox.
  bool unreviewed = false;
};

}  // namespace jexobase
