#pragma once

#include <cstdint>
#include <vector>

#include "api/basic_user_device_info.h"

namespace jexobase {

// The devices that approving from a backup key would let in, and the chain
// seqno they were computed at: the host hands that seqno back when it
// approves, so that a chain changed in between is refused.
struct DevicesToReviewForBackupKey {
  std::uint64_t seqno = 0;
  std::vector<BasicUserDeviceInfo> devices;
};

}  // namespace jexobase
