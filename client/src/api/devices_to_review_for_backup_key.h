#pragma once

#include <vector>

#include "api/basic_user_device_info.h"

namespace jexobase {

// The devices the user is asked to review before a backup key is made.
struct DevicesToReviewForBackupKey {
  std::vector<BasicUserDeviceInfo> devices;
};

}  // namespace jexobase
