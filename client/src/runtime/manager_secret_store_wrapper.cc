#include "runtime/manager_secret_store_wrapper.h"

#include "api/i_app_common.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "runtime/task_host.h"

namespace jexobase {

std::string get_ss_key_with_prefix(std::string const& key, bool is_dev) {
  return is_dev ? "dev-" + key : key;
}

ManagerSecretStoreWrapper::ManagerSecretStoreWrapper(const TaskHost& host, bool is_dev)
    : host_(host), is_dev_(is_dev) {}

ManagerSecretStoreWrapper::~ManagerSecretStoreWrapper() = default;

std::string ManagerSecretStoreWrapper::prepare(char const* operation,
                                               std::string const& key) const {
  std::string stored_key = get_ss_key_with_prefix(key, is_dev_);
  if (const HostCall<IAppCommon> app = host_.SecretStoreLog()) {
    app->OnJexobaseLog(std::string(operation) + ": " + stored_key, LogLevel_Debug);
  }
  return stored_key;
}

HostCall<ISecretStore> ManagerSecretStoreWrapper::store() const {
  HostCall<ISecretStore> store = host_.SecretStore();
  if (!store) {
    throw InternalError(1, "ManagerSecretStoreWrapper: no secret store", EXT_CODE_NONE);
  }
  return store;
}

void ManagerSecretStoreWrapper::Set(std::string const& key,
                                    std::vector<std::uint8_t> const& value) {
  std::string stored_key = prepare("Set", key);
  store()->Set(stored_key, value);
}

bool ManagerSecretStoreWrapper::Get(std::string const& key, std::vector<std::uint8_t>* value) {
  std::string stored_key = prepare("Get", key);
  return store()->Get(stored_key, value);
}

void ManagerSecretStoreWrapper::Delete(std::string const& key) {
  std::string stored_key = prepare("Delete", key);
  store()->Delete(stored_key);
}

}  // namespace jexobase
