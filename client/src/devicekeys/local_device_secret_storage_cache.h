#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "devicekeys/i_device_secret_storage_cache.h"

namespace jexobase {

// Keeps the device secrets inside the library, for any thread. Every value
// it overwrites, removes or clears is wiped first, and so are all of them
// when the cache goes.
class LocalDeviceSecretStorageCache : public IDeviceSecretStorageCache {
 public:
  LocalDeviceSecretStorageCache() = default;
  ~LocalDeviceSecretStorageCache() override;
  LocalDeviceSecretStorageCache(const LocalDeviceSecretStorageCache&) = delete;
  LocalDeviceSecretStorageCache& operator=(const LocalDeviceSecretStorageCache&) = delete;

  void Add(const std::shared_ptr<Context>& ctx, const UserID& user_id,
           const std::string& hardware_id, const InitUserPersistentAuthOptions& options,
           const DeviceKey& device_key, const JBDeviceID& device_id) override;
  std::optional<DeviceSecretStorage> Get(const std::shared_ptr<Context>& ctx, const UserID& user_id,
                                         const std::string& hardware_id,
                                         const InitUserPersistentAuthOptions& options,
                                         IClock& clock) override;
  void Remove(const std::shared_ptr<Context>& ctx, const UserID& user_id,
              const std::string& hardware_id,
              const InitUserPersistentAuthOptions& options) override;
  // Forgets every entry.
  void Clear();

 private:
  void clearLocked();

  std::mutex mutex_;
  std::unordered_map<std::string, std::string> map_;
};

}  // namespace jexobase
