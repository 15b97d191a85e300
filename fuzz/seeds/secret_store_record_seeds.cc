// Seeds of the secret-store record target: a cached device secret and the
// device-key records (bare, and sealed under the target's wrapping key) as
// the library writes them, and saved-ephemeral-key lists short, at the bound
// and already holding names.

#include <cstdint>
#include <string>
#include <vector>

#include "api/jb_device_id.h"
#include "client/meeting.pb.h"
#include "devicekeys/device_key_sealing.h"
#include "devicekeys/device_secret_cache_value.h"
#include "fuzz_seeds.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase::fuzz_seeds {

Seeds SecretStoreRecordSeeds() {
  Seeds seeds;
  seeds["cached_device_secret"] = SerializeDeviceSecretCacheValue(
      DeviceKey::KeyGen(), JBDeviceID(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)));
  const DeviceKey key = DeviceKey::KeyGen();
  const std::vector<uint8_t> bare = key.Serialize();
  seeds["device_key"] = std::string(bare.begin(), bare.end());
  const std::vector<uint8_t> wrapping(32, 0x4b);
  const std::vector<uint8_t> sealed =
      SealDeviceKey(SecretKeySeedBase(wrapping.data(), wrapping.size()), key);
  seeds["sealed_device_key"] = std::string(sealed.begin(), sealed.end());
  client::SavedEphemeralDeviceKeys list;
  for (int i = 0; i < 3; ++i) list.add_keys("ephemeral-" + std::to_string(i));
  seeds["ephemeral_keys"] = list.SerializeAsString();
  for (int i = 3; i < 50; ++i) list.add_keys("ephemeral-" + std::to_string(i));
  seeds["ephemeral_keys_at_bound"] = list.SerializeAsString();
  client::SavedEphemeralDeviceKeys repeated;
  repeated.add_keys("ephemeral-0");
  repeated.add_keys("ephemeral-0");
  repeated.add_keys("JEDKS");
  seeds["ephemeral_keys_repeated"] = repeated.SerializeAsString();
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
