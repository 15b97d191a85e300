/*
 * Keeps serialized device secrets in memory, one string per user, hardware id and options, and
 * wipes a string before its entry is replaced or dropped. Add, Get, Remove and Clear each hold
 * mutex_ for their whole run.
 */
#include "devicekeys/local_device_secret_storage_cache.h"

#include "devicekeys/device_secret_cache_value.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

using jexobox::util::WipeString;

LocalDeviceSecretStorageCache::~LocalDeviceSecretStorageCache() { clearLocked(); }

void LocalDeviceSecretStorageCache::Add(const std::shared_ptr<Context>&, const UserID& user_id,
                                        const std::string& hardware_id,
                                        const InitUserPersistentAuthOptions& options,
                                        const DeviceKey& device_key, const JBDeviceID& device_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Serialized before the map is touched: if this throws, the earlier entry stays and no empty one
  // is created.
  std::string value = SerializeDeviceSecretCacheValue(device_key, device_id);
  std::string& stored = map_[key(user_id, hardware_id, options)];
  // Wipes the secret being replaced; for a new key the string is still empty.
  WipeString(&stored);
  // Moving hands over the buffer: no unwiped copy of the value is left.
  stored = std::move(value);
}

std::optional<DeviceSecretStorage> LocalDeviceSecretStorageCache::Get(
    const std::shared_ptr<Context>&, const UserID& user_id, const std::string& hardware_id,
    const InitUserPersistentAuthOptions& options, IClock&) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = map_.find(key(user_id, hardware_id, options));
  if (found == map_.end()) return std::nullopt;
  // Parsed while the lock is held, since another thread's Remove could otherwise free the string
  // being read. The clock is ignored, so entries do not expire here.
  return ParseDeviceSecretCacheValue(found->second);
}

void LocalDeviceSecretStorageCache::Remove(const std::shared_ptr<Context>&, const UserID& user_id,
                                           const std::string& hardware_id,
                                           const InitUserPersistentAuthOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = map_.find(key(user_id, hardware_id, options));
  if (found == map_.end()) return;
  // Must come before erase, which frees the string's memory without clearing it.
  WipeString(&found->second);
  map_.erase(found);
}

void LocalDeviceSecretStorageCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  clearLocked();
}

// Expects mutex_ to be held, or no other user to be left, as in the destructor.
void LocalDeviceSecretStorageCache::clearLocked() {
  for (auto& entry : map_) {
    WipeString(&entry.second);
  }
  map_.clear();
}

}  // namespace jexobase
