// The device-key slot of Context: the ground declares it, the toolkit that
// holds DeviceKey defines it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/client_exception.h"
#include "core/context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

void Context::SetDeviceKey(const DeviceKey& key) {
  auto copy = std::make_shared<const DeviceKey>(key);
  std::lock_guard<std::mutex> lock(mutex_);
  device_key_ = std::move(copy);
}

DeviceKey Context::GetDeviceKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device_key_) {
    throw ClientException(2002, std::string("GetDeviceKey") + ": " + "device key not set",
                          EXT_CODE_NONE);
  }
  return *device_key_;
}

std::optional<DeviceKey> Context::GetDeviceKeyAllowNone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device_key_) return std::nullopt;
  return *device_key_;
}

bool Context::HasDeviceKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_key_ != nullptr;
}

}  // namespace jexobase
