#include "runtime/secret_store_tasks.h"

#include "api/i_secret_store.h"
#include "runtime/host_app_required.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {
namespace {

ISecretStore& secretStore(TaskInput const& input, std::string const& task_type) {
  return hostAppRequired(input.secret_store, task_type, "secret store");
}

// The values written are secrets the library owns until the task is gone.
void wipe(std::vector<uint8_t>& bytes) { jexobox::util::wipe_bytes(bytes.data(), bytes.size()); }

}  // namespace

SecretStoreSetTask::SecretStoreSetTask(std::string const& key, std::vector<uint8_t> const& value)
    : key_(key), value_(value) {}

SecretStoreSetTask::~SecretStoreSetTask() { wipe(value_); }

std::vector<std::unique_ptr<Task>> SecretStoreSetTask::Run(TaskInput const& input) {
  log_task(GetType(), input, key_);
  secretStore(input, GetType()).Set(key_, value_);
  return {};
}

SecretStoreDeleteTask::SecretStoreDeleteTask(std::string const& key) : key_(key) {}

std::vector<std::unique_ptr<Task>> SecretStoreDeleteTask::Run(TaskInput const& input) {
  log_task(GetType(), input, key_);
  secretStore(input, GetType()).Delete(key_);
  return {};
}

}  // namespace jexobase
