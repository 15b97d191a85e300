#pragma once

#include <utility>
#include <vector>

#include "api/basic_user_device_info.h"
#include "core/error_desc.h"

namespace jexobase::jxmail {

// The error of IJxmail::OpenDecrypterSessionV2: the error itself and the
// user's devices that could approve this device (empty unless the device
// needs approval).
class OnOpenDecrypterSessionV2Error : public ErrorDesc {
 public:
  OnOpenDecrypterSessionV2Error() = default;
  OnOpenDecrypterSessionV2Error(ErrorDesc error, std::vector<BasicUserDeviceInfo> approvers)
      : ErrorDesc(std::move(error)), approvers(std::move(approvers)) {}

  std::vector<BasicUserDeviceInfo> approvers;
};

}  // namespace jexobase::jxmail
