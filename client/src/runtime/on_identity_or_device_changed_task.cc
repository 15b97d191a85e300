#include "runtime/on_identity_or_device_changed_task.h"

#include "api/i_jexo_app_service.h"

namespace jexobase {

OnIdentityOrDeviceChangedTask::OnIdentityOrDeviceChangedTask(IdentityOrDeviceChangedData data)
    : data_(data) {}

std::vector<std::unique_ptr<Task>> OnIdentityOrDeviceChangedTask::Run(TaskInput const& input) {
  if (input.service_app == nullptr) {
    return {};
  }
  log_task(GetType(), input, "");
  input.service_app->OnIdentityOrDeviceChanged(data_);
  return {};
}

}  // namespace jexobase
