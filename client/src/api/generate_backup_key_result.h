#pragma once

#include <string>

#include "api/basic_user_device_info.h"

namespace jexobase {

// The answer of IService::GenerateBackupKey.
struct GenerateBackupKeyResult {
  // The backup-key text; the only copy.
  std::string backup_key;
  // The new backup-key device as the chain lists it.
  BasicUserDeviceInfo device;
};

}  // namespace jexobase
