#include "runtime/on_identity_or_device_changed_task.h"

#include "api/i_jexo_app_service.h"
#include "runtime/task_input.h"

namespace jexobase {

OnIdentityOrDeviceChangedTask::OnIdentityOrDeviceChangedTask(IdentityOrDeviceChangedData data)
    : data_(data) {}

std::vector<std::unique_ptr<Task>> OnIdentityOrDeviceChangedTask::Run(TaskInput const& input) {
  // Only a queue that serves a service app logs it.
  if (!input.ServiceApp()) return {};
  log_task(GetType(), input, "");
  if (const HostCall<IJexoAppService> app = input.ServiceApp())
    app->OnIdentityOrDeviceChanged(data_);
  return {};
}

}  // namespace jexobase
