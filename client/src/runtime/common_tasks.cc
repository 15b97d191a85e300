#include "runtime/common_tasks.h"

#include <utility>

#include "api/i_app_common.h"
#include "api/i_app_ipc.h"
#include "api/i_jexo_app_service.h"
#include "api/i_jxmail_app.h"
#include "api/i_voicemail_app.h"
#include "core/internal_error.h"
#include "runtime/host_app_required.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

SendIPCMessageTask::SendIPCMessageTask(std::string message) : message_(std::move(message)) {}

std::vector<std::unique_ptr<Task>> SendIPCMessageTask::Run(TaskInput const& input) {
  hostAppRequired(input.AppIPC(), GetType(), "IPC app")->SendIPCMessage(message_);
  return {};
}

OnJexobaseLogTask::OnJexobaseLogTask(std::string line, LogLevel level)
    : line_(std::move(line)), level_(level) {}

std::vector<std::unique_ptr<Task>> OnJexobaseLogTask::Run(TaskInput const& input) {
  if (const HostCall<IAppCommon> app = input.AppCommon()) app->OnJexobaseLog(line_, level_);
  return {};
}

OnJexobaseErrorTask::OnJexobaseErrorTask(ErrorDesc error) : error_(std::move(error)) {}

std::vector<std::unique_ptr<Task>> OnJexobaseErrorTask::Run(TaskInput const& input) {
  if (const HostCall<IAppCommon> app = input.AppCommon()) app->OnJexobaseError(error_);
  return {};
}

OnInitUserPersistentAuthTask::OnInitUserPersistentAuthTask(UserID user, std::string hardware_id,
                                                           std::string access_token,
                                                           std::string key_server_address,
                                                           bool success, std::string error)
    : user_(std::move(user)),
      hardware_id_(std::move(hardware_id)),
      access_token_(std::move(access_token)),
      key_server_address_(std::move(key_server_address)),
      success_(success),
      error_(std::move(error)) {}

OnInitUserPersistentAuthTask::~OnInitUserPersistentAuthTask() {
  jexobox::util::WipeString(&access_token_);
}

std::vector<std::unique_ptr<Task>> OnInitUserPersistentAuthTask::Run(TaskInput const& input) {
  hostAppRequired(input.AppCommon(), GetType(), "host app")
      ->OnInitUserPersistentAuthEx(user_, hardware_id_, access_token_, key_server_address_,
                                   success_, error_);
  return {};
}

NotifyDeviceApprovedTask::NotifyDeviceApprovedTask() = default;

NotifyDeviceApprovedTask::NotifyDeviceApprovedTask(DeviceApprovedInfo info) : info_(info) {}

std::vector<std::unique_ptr<Task>> NotifyDeviceApprovedTask::Run(TaskInput const& input) {
  Context::SourceApplication const src_app = ctx_ ? ctx_->GetSrcApp() : Context::NONE;
  log_task(GetType(), input, "app:" + to_string(src_app));
  switch (src_app) {
    case Context::JB_SERVICE:
      hostAppRequired(input.ServiceApp(), GetType(), "service app")->NotifyDeviceApproved(info_);
      break;
    case Context::JB_JXMAIL:
      hostAppRequired(input.JxmailApp(), GetType(), "e-mail app")->NotifyDeviceApproved();
      break;
    case Context::JB_VOICEMAIL:
      hostAppRequired(input.VoicemailApp(), GetType(), "voicemail app")
          ->NotifyDeviceApproved(info_);
      break;
    default:
      throw InternalError(
          1,
          "unexpected source app context (" + to_string(src_app) + ") in NotifyDeviceApprovedTask",
          EXT_CODE_NONE);
  }
  return {};
}

}  // namespace jexobase
