#pragma once

#include <cstdint>
#include <vector>

#include "api/basic_user_device_info.h"

namespace jexobase {

// The devices the user is asked to review before a backup key is made.
struct DevicesToReviewForBackupKey {
  // The user chain's seqno the list was computed at: the host gives it back
  // as the reviewed seqno of ApproveFromBackupKey.
  std::uint64_t seqno = 0;
  std::vector<BasicUserDeviceInfo> devices;
};

}  // namespace jexobase
