#pragma once

#include <cstdint>

#include "api/identity_and_devices.h"

namespace jexobase {

// The answer of IService::EnsureDeviceIsProvisioned.
struct EnsureDeviceIsProvisionedResult {
  enum class Result : std::int32_t {
    ALREADY_PROVISIONED = 0,
    JUST_PROVISIONED = 1,
    NO_TRUSTED_IDENTITY = 2,
  };

  Result result = Result::ALREADY_PROVISIONED;
  // Empty unless this call loaded it.
  IdentityAndDevices identity_and_devices;
  bool identity_and_devices_loaded = false;
};

}  // namespace jexobase
