#include "devicekeys/ephemeral_key_list_tasks.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "api/i_secret_store.h"
#include "devicekeys/ephemeral_key_list.h"
#include "runtime/host_app_required.h"
#include "runtime/secret_store_tasks.h"
#include "runtime/task_failure_log.h"
#include "runtime/wrapping_task.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

UnlistEphemeralDeviceKeyTask::UnlistEphemeralDeviceKeyTask(std::string list, std::string key)
    : list_(std::move(list)), key_(std::move(key)) {}

bool UnlistEphemeralDeviceKeyTask::deleteSecret(TaskInput const& input) {
  log_task(GetType(), input, key_);
  ISecretStore& store = hostAppRequired(input.secret_store, GetType(), "secret store");
  try {
    store.Delete(key_);
  } catch (const std::exception& e) {
    // Still listed: a later sweep deletes it.
    LogTaskFailure(input, GetType() + "'s removal of the ephemeral key", e);
    return false;
  }
  // What a failure stopped, for the host's log: the store's own errors do
  // not say.
  std::string step = "read of the ephemeral key list " + list_;
  try {
    std::optional<client::SavedEphemeralDeviceKeys> list = LoadEphemeralKeyList(store, list_);
    if (!list) return true;
    auto& keys = *list->mutable_keys();
    const auto kept = std::remove(keys.begin(), keys.end(), key_);
    if (kept == keys.end()) return true;
    keys.erase(kept, keys.end());
    step = "write of the ephemeral key list " + list_;
    SaveOrDeleteEphemeralKeyList(store, list_, *list);
  } catch (const std::exception& e) {
    LogTaskFailure(input, GetType() + "'s " + step, e);
  }
  return true;
}

ForgetListedDeviceKeysTask::ForgetListedDeviceKeysTask(std::string list) : list_(std::move(list)) {}

std::vector<std::unique_ptr<Task>> ForgetListedDeviceKeysTask::Run(TaskInput const& input) {
  log_task(GetType(), input, list_);
  ISecretStore& store = hostAppRequired(input.secret_store, GetType(), "secret store");
  std::optional<client::SavedEphemeralDeviceKeys> list;
  try {
    list = LoadEphemeralKeyList(store, list_);
  } catch (const std::exception& e) {
    LogTaskFailure(input, GetType() + "'s read of the ephemeral key list " + list_, e);
    // A list that does not parse names no key anyone can find again.
    store.Delete(list_);
    return {};
  }
  // A list the store cannot give now is left for a later sweep.
  if (!list) return {};
  const std::vector<std::string> names(list->keys().begin(), list->keys().end());
  ForgetListedKeys(store, *list, names, [&](const std::exception& e) {
    LogTaskFailure(input, GetType() + "'s removal of the listed ephemeral keys", e);
  });
  try {
    SaveOrDeleteEphemeralKeyList(store, list_, *list);
  } catch (const std::exception& e) {
    LogTaskFailure(input, GetType() + "'s write of the ephemeral key list " + list_, e);
  }
  return {};
}

namespace {

// A deletion that runs only while its record still holds what the refused
// post stored: any writer of the name since, whichever poster or context it
// is, stored another's record.
class UnlessReplacedTask : public WrappingTask {
 public:
  UnlessReplacedTask(std::unique_ptr<Task> deletion, std::string key, RecordDigest refused)
      : deletion_(std::move(deletion)), key_(std::move(key)), refused_(refused) {}
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override {
    ISecretStore& store = hostAppRequired(input.secret_store, GetType(), "secret store");
    std::vector<uint8_t> value;
    const jexobox::util::BytesWiper wipe_value{&value};
    if (!store.Get(key_, &value) || DigestOfRecord(value) != refused_) {
      log_task(GetType(), input, "skipped: the record was replaced since its post was refused");
      return {};
    }
    return runWrapped(input);
  }

 private:
  Task* wrapped() const override { return deletion_.get(); }

  const std::unique_ptr<Task> deletion_;
  const std::string key_;
  const RecordDigest refused_;
};

}  // namespace

RecordDigest DigestOfRecord(const std::vector<uint8_t>& record) {
  return jexobox::sha256::sha256(record);
}

std::unique_ptr<Task> UnpostedDeviceKeyDeletion(std::string key, bool ephemeral, std::string list,
                                                const RecordDigest& refused) {
  std::unique_ptr<Task> deletion;
  if (ephemeral) {
    deletion = std::make_unique<UnlistEphemeralDeviceKeyTask>(std::move(list), key);
  } else {
    deletion = std::make_unique<SecretStoreDeleteTask>(key);
  }
  return UnlessReplaced(std::move(deletion), std::move(key), refused);
}

std::unique_ptr<Task> UnlessReplaced(std::unique_ptr<Task> deletion, std::string key,
                                     const RecordDigest& refused) {
  return std::make_unique<UnlessReplacedTask>(std::move(deletion), std::move(key), refused);
}

}  // namespace jexobase
