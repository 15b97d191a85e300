/*
 * Carries a device key and its device id to and from the host's memory store as one serialised
 * string, under the name that key() builds from user id, hardware id and options. Add and Get
 * mirror each other around SerializeDeviceSecretCacheValue and ParseDeviceSecretCacheValue, so the
 * two sides must change together. The class keeps no copy of its own: the buffers a call fills are
 * local and go through a wiper on the way out.
 */
#include "devicekeys/memory_store_device_secret_storage_cache.h"

#include <cstdint>
#include <vector>

#include "devicekeys/device_secret_cache_value.h"
#include "runtime/host_app_required.h"
#include "runtime/i_jexo_app_adapter.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

using jexobox::util::BytesWiper;
using jexobox::util::StringWiper;

MemoryStoreDeviceSecretStorageCache::MemoryStoreDeviceSecretStorageCache(IJexoAppAdapter* ja)
    : ja_(&hostAppRequired(ja, "MemoryStoreDeviceSecretStorageCache", "host adapter")) {}

void MemoryStoreDeviceSecretStorageCache::Add(const std::shared_ptr<Context>& ctx,
                                              const UserID& user_id, const std::string& hardware_id,
                                              const InitUserPersistentAuthOptions& options,
                                              const DeviceKey& device_key,
                                              const JBDeviceID& device_id) {
  std::string value = SerializeDeviceSecretCacheValue(device_key, device_id);
  // Declared after its buffer, the wiper is destroyed first and still finds the bytes in place;
  // this order holds for both buffers.
  StringWiper value_wiper{&value};
  std::vector<uint8_t> bytes(value.begin(), value.end());
  BytesWiper bytes_wiper{&bytes};
  ja_->MemoryStoreSet(ctx, key(user_id, hardware_id, options), bytes);
}

std::optional<DeviceSecretStorage> MemoryStoreDeviceSecretStorageCache::Get(
    const std::shared_ptr<Context>& ctx, const UserID& user_id, const std::string& hardware_id,
    const InitUserPersistentAuthOptions& options, IClock& clock) {
  std::vector<uint8_t> bytes;
  // Set before the adapter fills the buffer: the wiper holds the vector's address, so it also
  // covers bytes written later and a call that throws.
  BytesWiper bytes_wiper{&bytes};
  if (!ja_->MemoryStoreGet(ctx, key(user_id, hardware_id, options), &bytes, std::nullopt, clock)) {
    return std::nullopt;
  }
  std::string value(bytes.begin(), bytes.end());
  StringWiper value_wiper{&value};
  return ParseDeviceSecretCacheValue(value);
}

void MemoryStoreDeviceSecretStorageCache::Remove(const std::shared_ptr<Context>& ctx,
                                                 const UserID& user_id,
                                                 const std::string& hardware_id,
                                                 const InitUserPersistentAuthOptions& options) {
  ja_->MemoryStoreDelete(ctx, key(user_id, hardware_id, options));
}

}  // namespace jexobase
