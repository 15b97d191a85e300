#include "support/recorded_device_keys.h"

#include <cstdint>
#include <optional>
#include <string>

#include "api/jb_device_id.h"
#include "client/identity_announcement.pb.h"
#include "core/protocol_constants.h"
#include "devicekeys/device_key_sealing.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "support/freed_secret_watch.h"
#include "util/secret_store_keys.h"

namespace jexobase::testing {

std::vector<DeviceKey> RecordedDeviceKeys(const FakeKeyServer& server,
                                          const InMemorySecretStore& store, const UserID& uid) {
  const testing_util::HostSide host_side;
  const std::string name = getSecretStoreKeyForDeviceKey(uid, kFixedPhase2HardwareID, {});
  // Development key servers get names of their own.
  std::optional<std::vector<uint8_t>> bytes = store.Value(name);
  if (!bytes) bytes = store.Value(get_ss_key_with_prefix(name, true));
  client::DeviceSecretStorageEncrypted record;
  if (!bytes || !record.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) return {};
  const std::optional<FakeDeviceKeyRecord> held =
      server.DeviceKeyRecord(uid, JBDeviceID(record.device_id()).ToHexString());
  if (!held) return {};
  const SecretKeySeedBase kwk(reinterpret_cast<const uint8_t*>(held->kwk.data()), held->kwk.size());
  std::vector<DeviceKey> keys;
  for (const std::string* sealed : {&record.device_key(), &record.new_device_key()}) {
    if (sealed->empty()) continue;
    keys.push_back(OpenSealedDeviceKey(kwk, std::vector<uint8_t>(sealed->begin(), sealed->end())));
  }
  return keys;
}

}  // namespace jexobase::testing
