#include "devicekeys/i_device_secret_storage_cache.h"

#include "core/protocol_constants.h"

namespace jexobase {
namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string IDeviceSecretStorageCache::key(const UserID& user_id, const std::string& hardware_id,
                                           const InitUserPersistentAuthOptions& options) {
  return dkc_key_prefix + user_id + "_" + hardware_id + "_" + flag(options.is_anonymous) + "_" +
         flag(options.is_ephemeral);
}

}  // namespace jexobase
