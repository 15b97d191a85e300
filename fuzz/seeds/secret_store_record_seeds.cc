// Seeds of the secret-store record target: a cached device secret as the
// library writes it, and saved-ephemeral-key lists short, at the bound and
// already holding names.

#include <string>

#include "api/jb_device_id.h"
#include "client/meeting.pb.h"
#include "devicekeys/device_secret_cache_value.h"
#include "fuzz_seeds.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::fuzz_seeds {

Seeds SecretStoreRecordSeeds() {
  Seeds seeds;
  seeds["cached_device_secret"] = SerializeDeviceSecretCacheValue(
      DeviceKey::KeyGen(), JBDeviceID(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)));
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
