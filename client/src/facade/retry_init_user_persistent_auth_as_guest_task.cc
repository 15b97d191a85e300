#include "facade/retry_init_user_persistent_auth_as_guest_task.h"

#include <utility>

#include "api/i_jexobase.h"
#include "runtime/host_app_required.h"

namespace jexobase {

RetryInitUserPersistentAuthAsGuestTask::RetryInitUserPersistentAuthAsGuestTask(
    IJexobase* jexobase, UserID user, std::string hardware_id, std::string access_token,
    std::string key_server_address, InitUserPersistentAuthOptions options)
    : jexobase_(jexobase),
      user_(std::move(user)),
      hardware_id_(std::move(hardware_id)),
      access_token_(std::move(access_token)),
      key_server_address_(std::move(key_server_address)),
      options_(std::move(options)) {}

std::vector<std::unique_ptr<Task>> RetryInitUserPersistentAuthAsGuestTask::Run(TaskInput const&) {
  hostAppRequired(jexobase_, GetType(), "meeting library object")
      .InitUserPersistentAuth(user_, hardware_id_, access_token_, key_server_address_, options_);
  return {};
}

}  // namespace jexobase
