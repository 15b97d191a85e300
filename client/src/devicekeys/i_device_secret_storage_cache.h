#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/init_user_persistent_auth_options.h"
#include "api/jb_device_id.h"
#include "api/user_id.h"
#include "devicekeys/device_secret_storage.h"

namespace jexobase {

class Context;

// Where the device-key posters keep each key they have loaded or made, so
// that the next EnsureDeviceKey need not reach the host and the key server.
// Entries are keyed by user id, hardware id and the anonymous and ephemeral
// flags of the options.
class IDeviceSecretStorageCache {
 public:
  virtual ~IDeviceSecretStorageCache() {}

  // Replaces any value already stored under the key.
  virtual void Add(const std::shared_ptr<Context>& ctx, const UserID& uid,
                   const std::string& hardware_id, const InitUserPersistentAuthOptions& options,
                   const DeviceKey& device_key, const JBDeviceID& device_id) = 0;
  // None when nothing is stored under the key; a stored value that does not
  // parse throws.
  virtual std::optional<DeviceSecretStorage> Get(const std::shared_ptr<Context>& ctx,
                                                 const UserID& uid,
                                                 const std::string& hardware_id,
                                                 const InitUserPersistentAuthOptions& options) = 0;
  // A missing entry is not an error.
  virtual void Remove(const std::shared_ptr<Context>& ctx, const UserID& uid,
                      const std::string& hardware_id,
                      const InitUserPersistentAuthOptions& options) = 0;
};

}  // namespace jexobase
