#include "devicekeys/ephemeral_key_list_tasks.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "api/i_app_common.h"
#include "api/i_secret_store.h"
#include "core/log_level.h"
#include "devicekeys/ephemeral_key_list.h"
#include "runtime/host_app_required.h"

namespace jexobase {
namespace {

// A list that does not parse names nothing this task could act on.
void logUnreadableList(TaskInput const& input, const std::exception& e) {
  if (const HostCall<IAppCommon> app = input.AppCommon()) {
    app->OnJexobaseLog(std::string("failed to get saved ephemeral keys: ") + e.what(),
                       LogLevel_Error);
  }
}

}  // namespace

UnlistEphemeralDeviceKeyTask::UnlistEphemeralDeviceKeyTask(std::string list, std::string key)
    : list_(std::move(list)), key_(std::move(key)) {}

std::vector<std::unique_ptr<Task>> UnlistEphemeralDeviceKeyTask::Run(TaskInput const& input) {
  log_task(GetType(), input, key_);
  ISecretStore& store = hostAppRequired(input.secret_store, GetType(), "secret store");
  try {
    std::optional<client::SavedEphemeralDeviceKeys> list = LoadEphemeralKeyList(store, list_);
    if (!list) return {};
    auto& keys = *list->mutable_keys();
    const auto kept = std::remove(keys.begin(), keys.end(), key_);
    if (kept == keys.end()) return {};
    keys.erase(kept, keys.end());
    if (keys.empty()) {
      store.Delete(list_);
    } else {
      StoreEphemeralKeyList(store, list_, *list);
    }
  } catch (const std::exception& e) {
    logUnreadableList(input, e);
  }
  return {};
}

ForgetListedDeviceKeysTask::ForgetListedDeviceKeysTask(std::string list) : list_(std::move(list)) {}

std::vector<std::unique_ptr<Task>> ForgetListedDeviceKeysTask::Run(TaskInput const& input) {
  log_task(GetType(), input, list_);
  ISecretStore& store = hostAppRequired(input.secret_store, GetType(), "secret store");
  try {
    // A list the store cannot give now is left for a later sweep.
    const std::optional<client::SavedEphemeralDeviceKeys> list = LoadEphemeralKeyList(store, list_);
    if (!list) return {};
    for (const std::string& key : list->keys()) store.Delete(key);
  } catch (const std::exception& e) {
    logUnreadableList(input, e);
  }
  store.Delete(list_);
  return {};
}

}  // namespace jexobase
