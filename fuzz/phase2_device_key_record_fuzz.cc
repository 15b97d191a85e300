// The device-key record that the host's secret store hands back under the
// phase-2 name at the service's start, as arbitrary bytes after a first
// byte whose bit 0 makes the user ephemeral. The poster reads the record,
// opens the key it holds (in the clear for an ephemeral user, else under
// the key-wrapping key the key server keeps for the record's device id, a
// fixed one here) and resolves a rotation the record leaves pending
// against the user's chain. Whatever the record, the start either fails
// with the library's own errors or installs a key, and then the store holds
// a record under the phase-2 name that names the device id the context now
// carries and opens to the installed key.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "api/jb_device_id.h"
#include "client/identity_announcement.pb.h"
#include "core/protocol_constants.h"
#include "devicekeys/device_key_sealing.h"
#include "phase2_device_key_record_input.h"
#include "runtime/db_test_support.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "support/device_key_service_run.h"
#include "support/fake_device_keys.h"
#include "support/fake_key_server.h"
#include "support/in_memory_secret_store.h"
#include "util/build_switches.h"
#include "util/secret_store_keys.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/secret_key_seed.h"

namespace {

using namespace jexobase;
using fuzz_input::kDeviceRecordUid;

std::optional<DeviceKey> opened(const client::DeviceSecretStorageEncrypted& record, bool ephemeral,
                                const std::string& kwk) {
  const std::vector<std::uint8_t> bytes(record.device_key().begin(), record.device_key().end());
  try {
    if (ephemeral) return DeviceKey::Parse(bytes);
    return OpenSealedDeviceKey(
        SecretKeySeedBase(reinterpret_cast<const std::uint8_t*>(kwk.data()), kwk.size()), bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setIsTesting(true);
  InitUserPersistentAuthOptions options;
  options.is_ephemeral = size > 0 && (data[0] & fuzz_input::kEphemeralUser) != 0;
  const std::vector<std::uint8_t> record(size > 0 ? data + 1 : data, data + size);

  testing::FakeKeyServer server;
  testing::InMemorySecretStore store;
  const testing::TempDir dir;
  testing::DeviceKeyServiceRun run(kDeviceRecordUid, server, store, dir.str());
  server.SetKeyWrappingKey(kDeviceRecordUid, JBDeviceID(fuzz_input::kDeviceID).ToHexString(),
                           fuzz_input::kKeyWrappingKey);
  const std::string name = get_ss_key_with_prefix(
      getSecretStoreKeyForDeviceKey(UserID(kDeviceRecordUid), kFixedPhase2HardwareID, options),
      run.env.client().IsDev());
  store.Set(name, record);
  run.user.gctx.setInitAuthOptions(options);

  try {
    run.Ensure(options);
  } catch (const std::exception&) {
    return 0;
  }
  const auto stored = store.Value(name);
  client::DeviceSecretStorageEncrypted kept;
  if (!stored || !kept.ParseFromArray(stored->data(), static_cast<int>(stored->size())) ||
      JBDeviceID(kept.device_id()) != run.user.gctx.GetJBDeviceID()) {
    __builtin_trap();
  }
  const std::string held_kwk =
      options.is_ephemeral
          ? ""
          : server.DeviceKeyRecord(kDeviceRecordUid, JBDeviceID(kept.device_id()).ToHexString())
                .value_or(testing::FakeDeviceKeyRecord{})
                .kwk;
  const std::optional<DeviceKey> key = opened(kept, options.is_ephemeral, held_kwk);
  if (!key || key->Serialize() != run.provider.GetDeviceKey().Serialize()) __builtin_trap();
  return 0;
}
