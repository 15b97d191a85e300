#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

// Where a signed-in user's long-term device key lives while the library
// runs. Contexts made here carry a copy of the key, so work started with one
// keeps the key it began with even when the provider's key changes.
class DeviceKeyProvider {
 public:
  // An empty pointer gives a provider without key.
  explicit DeviceKeyProvider(std::unique_ptr<DeviceKey> key);
  explicit DeviceKeyProvider(const DeviceKey& key);
  DeviceKeyProvider(const DeviceKeyProvider&) = delete;
  DeviceKeyProvider& operator=(const DeviceKeyProvider&) = delete;
  ~DeviceKeyProvider();

  // A copy of the key; ClientException 2002 when none is set.
  DeviceKey GetDeviceKey() const;
  // A copy of the key, or none. Never throws.
  std::optional<DeviceKey> GetDeviceKeyAllowNone() const;
  bool HasDeviceKey() const;

  // A new worker-thread context for the application, carrying a copy of the
  // key when one is set.
  std::shared_ptr<Context> WorkerCtxAllowNoDeviceKey(Context::SourceApplication src_app) const;

  // Replaces the key (an empty pointer leaves the provider without key) and
  // empties the caller's pointer.
  void SetDeviceKey(std::unique_ptr<DeviceKey>&& key);

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<DeviceKey> device_key_;
};

}  // namespace jexobase
