// Records the host's secret store hands back, as arbitrary bytes: read as a
// cached device secret, as a device-key record (an ephemeral device's bare
// key, and a key sealed under the key-wrapping key the key server holds),
// and as the list of saved ephemeral device keys that saving one more
// ephemeral key extends. A cached secret or a bare key that reads is
// written back to the same key (and device id); a sealed key opens only
// under its own wrapping key, and what opens seals and opens again to the
// same key; the list is extended without
// an exception escaping the task, and when it read, it ends holding the new
// key, at most the bound of names, and no name that it trimmed is left in
// the store.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "client/meeting.pb.h"
#include "core/protocol_constants.h"
#include "devicekeys/device_key_sealing.h"
#include "devicekeys/device_secret_cache_value.h"
#include "devicekeys/secret_store_set_device_key_task.h"
#include "runtime/task_input.h"
#include "support/in_memory_secret_store.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/secret_key_seed.h"

namespace {

using namespace jexobase;

// The bound the saved-ephemeral-key list keeps to.
constexpr int kMaxEphemeralKeys = 50;

void cachedDeviceSecret(const std::string& bytes) {
  std::optional<DeviceSecretStorage> secret;
  try {
    secret = ParseDeviceSecretCacheValue(bytes);
  } catch (const std::exception&) {
    return;
  }
  const DeviceSecretStorage again = ParseDeviceSecretCacheValue(
      SerializeDeviceSecretCacheValue(secret->get_device_key(), secret->get_device_id()));
  if (again.get_device_key().PublicSigningKey() != secret->get_device_key().PublicSigningKey() ||
      again.get_device_id() != secret->get_device_id()) {
    __builtin_trap();
  }
}

// The key-wrapping key the sealed seeds were sealed under
// (SecretStoreRecordSeeds), and another.
const SecretKeySeedBase& wrappingKey(uint8_t fill) {
  static const std::vector<uint8_t> bytes(32, 0x4b);
  static const std::vector<uint8_t> other(32, 0x4c);
  static const SecretKeySeedBase key(bytes.data(), bytes.size()),
      another(other.data(), other.size());
  return fill == 0x4b ? key : another;
}

void deviceKeyRecord(const std::string& bytes) {
  const std::vector<uint8_t> record(bytes.begin(), bytes.end());
  try {
    const DeviceKey key = DeviceKey::Parse(record);
    if (DeviceKey::Parse(key.Serialize()).PublicSigningKey() != key.PublicSigningKey()) {
      __builtin_trap();
    }
  } catch (const std::exception&) {
  }
  std::optional<DeviceKey> opened;
  try {
    opened = OpenSealedDeviceKey(wrappingKey(0x4b), record);
  } catch (const std::exception&) {
    return;
  }
  const DeviceKey again =
      OpenSealedDeviceKey(wrappingKey(0x4b), SealDeviceKey(wrappingKey(0x4b), *opened));
  if (again.PublicSigningKey() != opened->PublicSigningKey()) __builtin_trap();
  // Sealed under one wrapping key, the record opens under no other.
  try {
    OpenSealedDeviceKey(wrappingKey(0x4c), record);
  } catch (const std::exception&) {
    return;
  }
  __builtin_trap();
}

void savedEphemeralKeys(const std::string& bytes) {
  testing::InMemorySecretStore store;
  store.Set(kSSKEphemeralKeys, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  client::SavedEphemeralDeviceKeys before;
  const bool listed = before.ParseFromString(bytes);
  // Every name the list holds names a stored key, as the task left them.
  if (listed) {
    for (const std::string& name : before.keys()) {
      if (name != kSSKEphemeralKeys) store.Set(name, {1});
    }
  }

  const std::string name = "ephemeral-key-of-this-run";
  TaskInput input;
  input.secret_store = &store;
  SecretStoreSetDeviceKeyTask(name, UserID("alice"), "hw-1", {7, 7, 7}, true, kSSKEphemeralKeys)
      .Run(input);
  if (!store.Value(name)) __builtin_trap();
  if (!listed) return;

  client::SavedEphemeralDeviceKeys after;
  const auto stored = store.Value(kSSKEphemeralKeys);
  if (!stored || !after.ParseFromArray(stored->data(), static_cast<int>(stored->size())) ||
      std::find(after.keys().begin(), after.keys().end(), name) == after.keys().end() ||
      (after.keys_size() > kMaxEphemeralKeys && after.keys_size() > before.keys_size())) {
    __builtin_trap();
  }
  for (const std::string& old : before.keys()) {
    const bool kept =
        std::find(after.keys().begin(), after.keys().end(), old) != after.keys().end();
    if (!kept && old != kSSKEphemeralKeys && store.Value(old)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  cachedDeviceSecret(bytes);
  deviceKeyRecord(bytes);
  savedEphemeralKeys(bytes);
  return 0;
}
