#include "sigchain/on_approval_modal_task.h"

#include <utility>

#include "api/i_jexo_app_service.h"
#include "runtime/task_input.h"

namespace jexobase {

OnApprovalModalTask::OnApprovalModalTask(IdentityChanges changes) : changes_(std::move(changes)) {}

std::vector<std::unique_ptr<Task>> OnApprovalModalTask::Run(TaskInput const& input) {
  // Only a queue that serves a service app logs it.
  if (!input.ServiceApp()) return {};
  log_task(GetType(), input,
           "seqno: " + std::to_string(changes_.seqno) + ", fingerprint: " + changes_.fingerprint);
  if (const HostCall<IJexoAppService> app = input.ServiceApp()) app->OnApprovalModal(changes_);
  return {};
}

}  // namespace jexobase
