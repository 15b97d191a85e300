#include "devicekeys/i_device_secret_storage_cache.h"

#include "core/protocol_constants.h"
#include "util/bool_text.h"

namespace jexobase {
std::string IDeviceSecretStorageCache::key(const UserID& user_id, const std::string& hardware_id,
                                           const InitUserPersistentAuthOptions& options) {
  return dkc_key_prefix + user_id + "_" + hardware_id + "_" + boolText(options.is_anonymous) + "_" +
         boolText(options.is_ephemeral);
}

}  // namespace jexobase
