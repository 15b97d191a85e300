#pragma once

#include "devicekeys/i_device_secret_storage_cache.h"

namespace jexobase {

class IJexoAppAdapter;

// Keeps the device secrets in the host's memory store, through the host
// adapter, so that they outlive the library's own memory. Writes and
// deletions are not waited for; a write the host drops shows as a later
// miss. Get blocks a worker until the host answered (at most the adapter's
// time-out, on the caller's clock). The host's copy is in the clear by design.
class MemoryStoreDeviceSecretStorageCache : public IDeviceSecretStorageCache {
 public:
  // The adapter is not owned and must outlive the cache.
  explicit MemoryStoreDeviceSecretStorageCache(IJexoAppAdapter* ja);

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

 private:
  IJexoAppAdapter* ja_;
};

}  // namespace jexobase
