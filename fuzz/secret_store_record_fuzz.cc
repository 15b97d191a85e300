// Records the host's secret store hands back, as arbitrary bytes: read as a
// cached device secret, and as the list of saved ephemeral device keys that
// saving one more ephemeral key extends. A cached secret that reads is
// written back to the same key and device id; the list is extended without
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
#include "devicekeys/device_secret_cache_value.h"
#include "devicekeys/secret_store_set_device_key_task.h"
#include "runtime/task_input.h"
#include "support/in_memory_secret_store.h"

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
  SecretStoreSetDeviceKeyTask(name, UserID("alice"), "hw-1", {7, 7, 7}, true).Run(input);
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
  savedEphemeralKeys(bytes);
  return 0;
}
