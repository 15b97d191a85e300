#include "devicekeys/device_key_provider.h"

#include <utility>

#include "core/client_exception.h"

namespace jexobase {

DeviceKeyProvider::DeviceKeyProvider(std::unique_ptr<DeviceKey> key)
    : device_key_(std::move(key)) {}

DeviceKeyProvider::DeviceKeyProvider(const DeviceKey& key)
    : device_key_(std::make_unique<DeviceKey>(key)) {}

DeviceKeyProvider::~DeviceKeyProvider() = default;

DeviceKey DeviceKeyProvider::GetDeviceKey() const {
  std::optional<DeviceKey> key = GetDeviceKeyAllowNone();
  if (!key) {
    throw ClientException(2002, "long term signing key pair not loaded, failed permanently",
                          EXT_CODE_NONE);
  }
  return *key;
}

std::optional<DeviceKey> DeviceKeyProvider::GetDeviceKeyAllowNone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device_key_) return std::nullopt;
  return *device_key_;
}

bool DeviceKeyProvider::HasDeviceKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_key_ != nullptr;
}

std::shared_ptr<Context> DeviceKeyProvider::WorkerCtxAllowNoDeviceKey(
    Context::SourceApplication src_app) const {
  // The context is made and filled outside the lock; only the copy is taken
  // under it.
  auto ctx = Context::NewWorkerThreadContext(src_app);
  std::optional<DeviceKey> key = GetDeviceKeyAllowNone();
  if (key) ctx->SetDeviceKey(*key);
  return ctx;
}

void DeviceKeyProvider::SetDeviceKey(std::unique_ptr<DeviceKey>&& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_key_ = std::move(key);
}

}  // namespace jexobase
