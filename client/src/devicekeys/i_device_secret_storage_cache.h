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
class IClock;

// Where the device-key posters keep the keys they have loaded or made, so
// that the next EnsureDeviceKey need not ask the host and the key server
// again. The posters' creator owns the cache and outlives them.
class IDeviceSecretStorageCache {
 public:
  virtual ~IDeviceSecretStorageCache() = default;
  // Replaces any pair already stored for the user, hardware id and options.
  virtual void Add(const std::shared_ptr<Context>& ctx, const UserID& user_id,
                   const std::string& hardware_id, const InitUserPersistentAuthOptions& options,
                   const DeviceKey& device_key, const JBDeviceID& device_id) = 0;
  // None when nothing is stored. A stored value that does not parse throws
  // ProtobufParseException, a key record that is not a current one what
  // DeviceKey::Parse throws; the entry stays until it is removed. A wait for
  // the host runs on `clock`, the caller's.
  virtual std::optional<DeviceSecretStorage> Get(const std::shared_ptr<Context>& ctx,
                                                 const UserID& user_id,
                                                 const std::string& hardware_id,
                                                 const InitUserPersistentAuthOptions& options,
                                                 IClock& clock) = 0;
  // A missing entry is not an error.
  virtual void Remove(const std::shared_ptr<Context>& ctx, const UserID& user_id,
                      const std::string& hardware_id,
                      const InitUserPersistentAuthOptions& options) = 0;

  // The entry's name, shared by both caches: "dkc_", the user id, the
  // hardware id and the anonymous and ephemeral flags, joined by "_". No other
  // option splits entries.
  static std::string key(const UserID& user_id, const std::string& hardware_id,
                         const InitUserPersistentAuthOptions& options);
};

}  // namespace jexobase
