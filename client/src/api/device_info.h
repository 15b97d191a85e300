#pragma once

#include <string>

#include "api/device_type.h"

namespace jexobase {

// The name and kind of a device as it is added to the user's chain.
struct DeviceInfo {
  std::string name;
  DeviceType type = DeviceType::NONE;
};

}  // namespace jexobase
