#pragma once

#include <vector>

#include "api/basic_user_device_info.h"

namespace jexobase::jxmail {

// Tells the host that this device must be approved before it can read mail,
// and which of the user's devices could approve it.
struct NeedDeviceApprovalResponse {
  std::vector<BasicUserDeviceInfo> approvers;
};

}  // namespace jexobase::jxmail
