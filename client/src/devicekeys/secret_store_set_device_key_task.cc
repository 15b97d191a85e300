#include "devicekeys/secret_store_set_device_key_task.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/i_secret_store.h"
#include "client/meeting.pb.h"
#include "core/protocol_constants.h"
#include "devicekeys/ephemeral_key_list.h"
#include "runtime/host_app_required.h"
#include "runtime/task_failure_log.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {
namespace {

// The device's own list is trimmed once it grows past kMaxEphemeralKeys, by
// kEphemeralKeysTrimmed names at a time, so a trim is rare.
constexpr int kMaxEphemeralKeys = 50;
constexpr int kEphemeralKeysTrimmed = 25;

ISecretStore& secretStore(TaskInput const& input, std::string const& task_type) {
  return hostAppRequired(input.secret_store, task_type, "secret store");
}

// The key is a secret the library owns until the task is gone.
void wipe(std::vector<uint8_t>& bytes) { jexobox::util::wipe_bytes(bytes.data(), bytes.size()); }

}  // namespace

SecretStoreSetDeviceKeyTask::SecretStoreSetDeviceKeyTask(std::string const& key, UserID const& user,
                                                         std::string const& hardware_id,
                                                         std::vector<uint8_t> const& key_bytes,
                                                         bool ephemeral, std::string ephemeral_list)
    : key_(key),
      user_(user),
      hardware_id_(hardware_id),
      key_bytes_(key_bytes),
      ephemeral_(ephemeral),
      ephemeral_list_(std::move(ephemeral_list)) {}

SecretStoreSetDeviceKeyTask::~SecretStoreSetDeviceKeyTask() { wipe(key_bytes_); }

std::vector<std::unique_ptr<Task>> SecretStoreSetDeviceKeyTask::Run(TaskInput const& input) {
  log_task(GetType(), input, key_);
  secretStore(input, GetType()).Set(key_, key_bytes_);
  if (ephemeral_) {
    recordEphemeralKey(input);
  }
  return {};
}

void SecretStoreSetDeviceKeyTask::recordEphemeralKey(TaskInput const& input) const {
  ISecretStore& store = secretStore(input, GetType());
  // What a failure stopped, for the host's log: the store's own errors do
  // not say.
  std::string step = "read of the ephemeral key list " + ephemeral_list_;
  try {
    std::optional<client::SavedEphemeralDeviceKeys> list =
        LoadEphemeralKeyList(store, ephemeral_list_);
    // An unanswered list is not an empty one: saved with this one name, it
    // would lose every name it holds, and their keys would never be trimmed.
    if (!list) throw std::runtime_error("the store did not answer");
    if (std::find(list->keys().begin(), list->keys().end(), key_) != list->keys().end()) {
      return;
    }
    list->add_keys(key_);
    if (ephemeral_list_ == kSSKEphemeralKeys && list->keys_size() > kMaxEphemeralKeys) {
      const std::vector<std::string> oldest(list->keys().begin(),
                                            list->keys().begin() + kEphemeralKeysTrimmed);
      ForgetListedKeys(store, *list, oldest, [&](const std::exception& e) {
        LogTaskFailure(input, GetType() + "'s removal of the oldest ephemeral keys", e);
      });
    }
    step = "write of the ephemeral key list " + ephemeral_list_;
    StoreEphemeralKeyList(store, ephemeral_list_, *list);
  } catch (std::exception const& e) {
    LogTaskFailure(input, GetType() + "'s " + step, e);
  }
}

}  // namespace jexobase
