#include "util/secret_store_keys.h"

#include "core/enum_names.h"
#include "core/hex.h"
#include "core/protocol_constants.h"
#include "zududur/cpp/hashes.h"

namespace jexobase {

std::string getSecretStoreKeyForPrefix(const std::string& prefix, const UserID& uid,
                                       const std::string& hardware_id,
                                       const InitUserPersistentAuthOptions& opts) {
  std::string material = uid + ":" + hardware_id;
  if (opts.is_anonymous || opts.is_ephemeral) {
    // Appended piece by piece: GCC 12 misreports "literal" + std::string&&
    // at -O3 (-Wrestrict).
    material += ':';
    material += to_string(opts.is_anonymous);
    material += ':';
    material += to_string(opts.is_ephemeral);
  }
  return prefix + ":" + hexEncodeUnchecked(jexobox::sha256::sha256(material));
}

std::string getPhase1SecretStoreKeyForDeviceKey(const UserID& uid, const std::string& hardware_id,
                                                const InitUserPersistentAuthOptions& opts) {
  return getSecretStoreKeyForPrefix(kSSKDeviceKeyPhase1, uid, hardware_id, opts);
}

std::string getSecretStoreKeyForDeviceKey(const UserID& uid, const std::string& hardware_id,
                                          const InitUserPersistentAuthOptions& opts) {
  return getSecretStoreKeyForPrefix(kSSKDeviceKeyPhase2, uid, hardware_id, opts);
}

std::string getSecretStoreKeyForIdpDetails(const UserID& uid, const std::string& hardware_id) {
  return getSecretStoreKeyForPrefix(kSSKIdpDetailsKey, uid, hardware_id,
                                    InitUserPersistentAuthOptions{});
}

}  // namespace jexobase
