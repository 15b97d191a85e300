/*
 * Turns finished work into calls on the host's service app. Each Run gets the app from its
 * TaskInput and calls the callback that belongs to its task; apart from the access loss warning,
 * it writes a log line first, so the outcome is logged before any host code runs. The returned
 * vector carries follow-up tasks, and only a successful first provisioning puts one in it. Two
 * tasks do more: the backup-key answer wipes the key text it holds, and the logout notice checks
 * the awaited deletions before it logs or calls.
 */
#include "service/service_tasks.h"

#include <gsl/util>
#include <string>
#include <utility>

#include "api/i_jexo_app_service.h"
#include "core/enum_names.h"
#include "runtime/host_app_required.h"
#include "runtime/log_task_with_res.h"
#include "util/public_type_names.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {
namespace {

// A backup-key text that an answer holds, wiped in place; the answer
// itself is not const, only its accessor is.
void wipeHeldText(const std::string& text) noexcept {
  // Writing through this cast is undefined for a string that was itself declared const, so pass
  // only text inside a non-const object, such as result_ or the local key_text.
  jexobox::util::WipeString(const_cast<std::string*>(&text));
}

// Callers use the returned HostCall as a temporary, which lives to the end of their statement and
// so until the callback has returned.
HostCall<IJexoAppService> serviceApp(TaskInput const& input, std::string const& task_type) {
  return hostAppRequired(input.ServiceApp(), task_type, "service app");
}

// "success", or "error=" and the error.
template <typename T>
std::string successOrError(ErrorOrResult<T, ErrorDesc> const& result) {
  return result.is_result() ? std::string("success") : "error=" + result.get_error().printf();
}

// A fixed success for the notices that have no result of their own but log through
// log_task_with_res, which takes one. The static is built once, on first use, so the returned
// reference stays valid between calls.
ErrorOrResult<std::nullptr_t, ErrorDesc> const& emptySuccess() {
  static ErrorOrResult<std::nullptr_t, ErrorDesc> const value(nullptr);
  return value;
}

}  // namespace

std::vector<std::unique_ptr<Task>> OnDeviceIsProvisionedTask::Run(TaskInput const& input) {
  // The lambda receives the bare bool, not the ErrorOrResult, so it words only a success; false is
  // a valid answer here, not a failure.
  log_task_with_res(ctx_, GetType(), input, result_, [](bool const& provisioned) {
    return std::string(provisioned ? "provisioned" : "not provisioned");
  });
  serviceApp(input, GetType())->OnDeviceIsProvisioned(request_id_, result_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnGetIdentityAndDevicesTask::Run(TaskInput const& input) {
  std::string details;
  // Seqno and fingerprint exist only in a result, so each branch builds its own text: a result
  // with seqno 7 logs "seqno=7 fingerprint=" and the fingerprint, a failure logs "error=" and the
  // error.
  if (result_.is_result()) {
    details = "seqno=" + std::to_string(result_.get_result().seqno) +
              " fingerprint=" + result_.get_result().fingerprint;
  } else {
    details = "error=" + result_.get_error().printf();
  }
  log_task(GetType(), input, details);
  serviceApp(input, GetType())->OnGetIdentityAndDevices(request_id_, result_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnEnsureDeviceIsProvisionedTask::Run(TaskInput const& input) {
  log_task(GetType(), input,
           result_.is_result() ? "result=" + to_string(result_.get_result().result)
                               : "error=" + result_.get_error().printf());
  serviceApp(input, GetType())->OnEnsureDeviceIsProvisioned(request_id_, result_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnProvisionFirstDeviceTask::Run(TaskInput const& input) {
  log_task(GetType(), input, successOrError(result_));
  serviceApp(input, GetType())->OnProvisionFirstDevice(request_id_, result_);
  std::vector<std::unique_ptr<Task>> follow_ups;
  // Decided after the callback has returned, so the host has its answer before the follow-up can
  // run. A failed provisioning returns an empty vector, and a callback that throws never gets this
  // far.
  if (result_.is_result()) {
    follow_ups.push_back(std::make_unique<NotifyNeedBackupKeyTask>());
  }
  return follow_ups;
}

std::vector<std::unique_ptr<Task>> OnReviewIdentityAndDevicesTask::Run(TaskInput const& input) {
  log_task(GetType(), input, successOrError(result_));
  serviceApp(input, GetType())->OnReviewIdentityAndDevices(request_id_, result_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnGetDevicesToReviewForBackupKeyTask::Run(
    TaskInput const& input) {
  log_task(GetType(), input, successOrError(result_));
  serviceApp(input, GetType())->OnGetDevicesToReviewForBackupKey(request_id_, result_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnRevokeDeviceTask::Run(TaskInput const& input) {
  // A success is a bare nullptr with no content to print, hence donot_log_result; the same holds
  // for the other std::nullptr_t answers below.
  log_task_with_res(ctx_, GetType(), input, result_, donot_log_result<std::nullptr_t>);
  serviceApp(input, GetType())->OnRevokeDevice(request_id_, result_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnRotateDeviceKeyTask::Run(TaskInput const& input) {
  log_task_with_res(ctx_, GetType(), input, result_, donot_log_result<std::nullptr_t>);
  serviceApp(input, GetType())->OnRotateDeviceKey(request_id_, result_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnRenameDeviceTask::Run(TaskInput const& input) {
  log_task_with_res(ctx_, GetType(), input, result_, donot_log_result<std::nullptr_t>);
  serviceApp(input, GetType())->OnRenameDevice(request_id_, result_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnRotatePUKTask::Run(TaskInput const& input) {
  log_task_with_res(ctx_, GetType(), input, result_, donot_log_result<std::nullptr_t>);
  serviceApp(input, GetType())->OnRotatePUK(request_id_, result_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnApproveFromBackupKeyTask::Run(TaskInput const& input) {
  log_task_with_res(ctx_, GetType(), input, result_, donot_log_result<std::nullptr_t>);
  serviceApp(input, GetType())->OnApproveFromBackupKey(request_id_, result_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnSetLockdownModeTask::Run(TaskInput const& input) {
  log_task_with_res(ctx_, GetType(), input, result_, donot_log_result<std::nullptr_t>);
  serviceApp(input, GetType())->OnSetLockdownMode(request_id_, result_);
  return {};
}

OnAccessLossWarningTask::OnAccessLossWarningTask(std::string request_id, AccessLossWarning warning)
    : request_id_(std::move(request_id)), warning_(warning) {}

std::vector<std::unique_ptr<Task>> OnAccessLossWarningTask::Run(TaskInput const& input) {
  serviceApp(input, GetType())->OnAccessLossWarning(request_id_, warning_);
  return {};
}

// Covers the copy in result_, also when Run threw; a failed result holds no key text. The second
// copy that Run makes is wiped there.
OnGenerateBackupKeyTask::~OnGenerateBackupKeyTask() {
  if (result_.is_result()) wipeHeldText(result_.get_result().backup_key);
}

std::vector<std::unique_ptr<Task>> OnGenerateBackupKeyTask::Run(TaskInput const& input) {
  // Logs only whether there is a key, never its text.
  log_task(GetType(), input, "success: " + to_string(result_.is_result()));
  // OnGenerateBackupKey takes the key text alone, so the result is narrowed to a string or the
  // same error. This makes a second copy of the secret.
  ErrorOrResult<std::string, ErrorDesc> key_text =
      result_.is_result() ? ErrorOrResult<std::string, ErrorDesc>(result_.get_result().backup_key)
                          : ErrorOrResult<std::string, ErrorDesc>(result_.get_error());
  // Declared after key_text, so it is destroyed first and wipes the string while it still exists,
  // on a normal return and when a callback throws.
  const auto wipe_copy = gsl::finally([&key_text] {
    if (key_text.is_result()) wipeHeldText(key_text.get_result());
  });
  // If this callback throws, OnGenerateBackupKeyEx is not called.
  serviceApp(input, GetType())->OnGenerateBackupKey(request_id_, key_text);
  serviceApp(input, GetType())->OnGenerateBackupKeyEx(request_id_, result_);
  return {};
}

std::vector<std::unique_ptr<Task>> NotifyNeedBackupKeyTask::Run(TaskInput const& input) {
  log_task_with_res(ctx_, GetType(), input, emptySuccess(), donot_log_result<std::nullptr_t>);
  serviceApp(input, GetType())->NotifyNeedBackupKey();
  return {};
}

RequestEscrowConsentTask::RequestEscrowConsentTask(RequestEscrowConsentInfo info) : info_(info) {}

std::vector<std::unique_ptr<Task>> RequestEscrowConsentTask::Run(TaskInput const& input) {
  log_task_with_res(ctx_, GetType(), input, emptySuccess(), donot_log_result<std::nullptr_t>);
  // Tests the app itself instead of going through serviceApp, as a missing app is allowed here.
  // The HostCall declared in the condition lasts until the call is over.
  if (const HostCall<IJexoAppService> app = input.ServiceApp()) app->RequestEscrowConsent(info_);
  return {};
}

OnLogoutAndDeprovisionTask::OnLogoutAndDeprovisionTask(
    UserID user, std::string hardware_id, std::shared_ptr<const AwaitedDeletions> deletions)
    : user_(std::move(user)),
      hardware_id_(std::move(hardware_id)),
      deletions_(std::move(deletions)) {}

std::vector<std::unique_ptr<Task>> OnLogoutAndDeprovisionTask::Run(TaskInput const& input) {
  // Has to come first: if it throws, neither the log line nor the host says that the user is
  // signed out.
  deletions_->CheckGone(GetType());
  log_task(GetType(), input, "uid: " + user_);
  serviceApp(input, GetType())->OnLogoutAndDeprovision(user_);
  return {};
}

}  // namespace jexobase
