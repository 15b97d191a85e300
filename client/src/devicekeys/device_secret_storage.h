#pragma once

#include <utility>

#include "api/jb_device_id.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

// A device key and its device identifier, as the posters' loaders return
// them and the device-secret caches hand them back. The identifier is empty
// where the caller has none.
class DeviceSecretStorage {
 public:
  DeviceSecretStorage(DeviceKey device_key, JBDeviceID device_id)
      : device_key_(std::move(device_key)), device_id_(std::move(device_id)) {}

  DeviceKey get_device_key() const { return device_key_; }
  JBDeviceID get_device_id() const { return device_id_; }

 private:
  DeviceKey device_key_;
  JBDeviceID device_id_;
};

}  // namespace jexobase
