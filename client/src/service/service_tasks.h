/*
 * Declares the task classes on top of two templates. ServiceAnswerTask stores a request id with a
 * result or error and leaves Run to its subclass; ServiceCallbackTask adds a Run that calls the
 * host callback given as a template argument, so its subclasses supply only their type name. Tasks
 * with no result to carry derive from Task directly. A task is built with its data, run later with
 * a TaskInput that leads to the host's app, and hands back any follow-up tasks.
 */
#pragma once

// The tasks that carry the identity service's answers and notices to its
// host object, IJexoAppService. Each answer task is named after the
// operation it answers and hands the host's request id back unchanged.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/access_loss_warning.h"
#include "api/devices_to_review_for_backup_key.h"
#include "api/ensure_device_is_provisioned_result.h"
#include "api/generate_backup_key_result.h"
#include "api/group_members_and_info.h"
#include "api/i_jexo_app_service.h"
#include "api/identity_and_devices.h"
#include "api/identity_changes.h"
#include "api/provision_first_device_result.h"
#include "api/request_escrow_consent_info.h"
#include "api/review_identity_and_devices_result.h"
#include "api/user_id.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "runtime/host_app_required.h"
#include "runtime/log_task_with_res.h"
#include "runtime/secret_store_tasks.h"
#include "runtime/task.h"

namespace jexobase {

// An answer of a request id and a result.
template <typename T>
class ServiceAnswerTask : public Task {
 public:
  // Service::runAsync builds its TaskT from this pair of arguments, passing either a finished
  // result or a bare ErrorDesc that converts to one. Subclasses that inherit the constructor
  // therefore fit it without more code.
  ServiceAnswerTask(std::string request_id, ErrorOrResult<T, ErrorDesc> result)
      : request_id_(std::move(request_id)), result_(std::move(result)) {}

 protected:
  std::string request_id_;
  // Holds either a value or an error, so check is_result() before get_result() or get_error().
  ErrorOrResult<T, ErrorDesc> result_;
};

// An answer that goes, after its log line, to one IJexoAppService callback
// of the request id and the result.
template <typename T,
          void (IJexoAppService::*Callback)(std::string const&, ErrorOrResult<T> const&)>
class ServiceCallbackTask : public ServiceAnswerTask<T> {
 public:
  ServiceCallbackTask(std::string request_id, ErrorOrResult<T, ErrorDesc> result)
      : ServiceAnswerTask<T>(std::move(request_id), std::move(result)) {}

  // Callback is fixed at compile time: one with another result type or parameter list does not
  // compile. This Run returns no follow-ups, so a task that needs one must override it.
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override {
    // The this-> is needed because the base class depends on T; without it the compiler would not
    // look there for ctx_, request_id_ or result_.
    log_task_with_res(this->ctx_, this->GetType(), input, this->result_, donot_log_result<T>);
    ((*hostAppRequired(input.ServiceApp(), this->GetType(), "service app").get()).*Callback)(
        this->request_id_, this->result_);
    return {};
  }
};

// Three outcomes reach the host: true, false and an error. False means that the check worked and
// the device is not provisioned.
class OnDeviceIsProvisionedTask : public ServiceAnswerTask<bool> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  // Run passes this name to the log call and to the lookup of the service app. Each task here
  // returns its own class name, so keep the two in step when renaming.
  std::string GetType() const override { return "OnDeviceIsProvisionedTask"; }
};

// Its log line shows the seqno and fingerprint, while the host gets the whole result.
class OnGetIdentityAndDevicesTask : public ServiceAnswerTask<IdentityAndDevices> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnGetIdentityAndDevicesTask"; }
};

// The answer has two levels: the ErrorOrResult says whether the operation failed, and a success
// holds a `result` value of its own, which the log line names.
class OnEnsureDeviceIsProvisionedTask : public ServiceAnswerTask<EnsureDeviceIsProvisionedResult> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnEnsureDeviceIsProvisionedTask"; }
};

// On success it is followed by a NotifyNeedBackupKeyTask.
class OnProvisionFirstDeviceTask : public ServiceAnswerTask<ProvisionFirstDeviceResult> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  // The follow-up exists only in the returned vector, so a caller that discards the vector loses
  // the notice.
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnProvisionFirstDeviceTask"; }
};

// The log line says only "success" or the error; the review's content goes to the host alone.
class OnReviewIdentityAndDevicesTask : public ServiceAnswerTask<ReviewIdentityAndDevicesResult> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnReviewIdentityAndDevicesTask"; }
};

// As with the review above, the devices themselves are left out of the log line.
class OnGetDevicesToReviewForBackupKeyTask : public ServiceAnswerTask<DevicesToReviewForBackupKey> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnGetDevicesToReviewForBackupKeyTask"; }
};

// std::nullptr_t is the result type of an operation with nothing to return: a success holds
// nullptr, and the host learns only that it worked or why it did not. The next five tasks work the
// same way.
class OnRevokeDeviceTask : public ServiceAnswerTask<std::nullptr_t> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnRevokeDeviceTask"; }
};

class OnRotateDeviceKeyTask : public ServiceAnswerTask<std::nullptr_t> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnRotateDeviceKeyTask"; }
};

class OnRenameDeviceTask : public ServiceAnswerTask<std::nullptr_t> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnRenameDeviceTask"; }
};

class OnRotatePUKTask : public ServiceAnswerTask<std::nullptr_t> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnRotatePUKTask"; }
};

// No key text is part of this answer, so unlike OnGenerateBackupKeyTask it needs no wiping
// destructor.
class OnApproveFromBackupKeyTask : public ServiceAnswerTask<std::nullptr_t> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnApproveFromBackupKeyTask"; }
};

// The answer does not repeat the mode that was set; the host has to match it to its call by the
// request id.
class OnSetLockdownModeTask : public ServiceAnswerTask<std::nullptr_t> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnSetLockdownModeTask"; }
};

// Has a request id like the answers but a plain warning in place of a result. Its constructor has
// no room for an error, which Service::runAsync needs of its TaskT, so it does not fit there.
class OnAccessLossWarningTask : public Task {
 public:
  OnAccessLossWarningTask(std::string request_id, AccessLossWarning warning);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnAccessLossWarningTask"; }

 private:
  std::string request_id_;
  AccessLossWarning warning_;
};

// Reports one result through both OnGenerateBackupKey (the key text only)
// and OnGenerateBackupKeyEx (the whole result).
class OnGenerateBackupKeyTask : public ServiceAnswerTask<GenerateBackupKeyResult> {
 public:
  using ServiceAnswerTask::ServiceAnswerTask;
  // Wipes the key text, whether the task ran or was dropped unrun.
  ~OnGenerateBackupKeyTask() override;
  // Calls the narrower callback first, with a temporary copy of the key text that is wiped before
  // Run returns.
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnGenerateBackupKeyTask"; }
};

// Has no request id because it answers no call: OnProvisionFirstDeviceTask returns it after a
// success, and the host gets a callback without arguments.
class NotifyNeedBackupKeyTask : public Task {
 public:
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "NotifyNeedBackupKeyTask"; }
};

// Skipped (after its log line) on a Manager without a service app.
class RequestEscrowConsentTask : public Task {
 public:
  // Without an argument the info is value-initialised. The constructor is explicit, so an info
  // does not silently turn into a task.
  explicit RequestEscrowConsentTask(RequestEscrowConsentInfo info = {});
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "RequestEscrowConsentTask"; }

 private:
  RequestEscrowConsentInfo info_;
};

// Still delivered while the queue is flushed at shutdown. It tells the host
// the user is signed out only once the device key's deletions ran
// (`deletions`, which it waits behind); when one did not, it fails.
class OnLogoutAndDeprovisionTask : public Task {
 public:
  // `deletions` must not be null, as Run calls CheckGone through it without a test.
  OnLogoutAndDeprovisionTask(UserID user, std::string hardware_id,
                             std::shared_ptr<const AwaitedDeletions> deletions);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnLogoutAndDeprovisionTask"; }
  bool IsFlushable() const override { return true; }
  // Dropped unrun, it still runs where the host hears it, and fails unless
  // every deletion ran.
  bool FailsUnrun() const override { return true; }

 private:
  UserID user_;
  std::string hardware_id_;
  // Shared ownership keeps the record alive however late the task runs; it is const because the
  // task only queries it.
  std::shared_ptr<const AwaitedDeletions> deletions_;
};

// The answers of the operations this library does not offer; the service
// sends each of them once, with its refusal.
class OnGetProvisioningIdentityChangesTask
    : public ServiceCallbackTask<IdentityChanges,
                                 &IJexoAppService::OnGetProvisioningIdentityChanges> {
 public:
  using ServiceCallbackTask::ServiceCallbackTask;
  std::string GetType() const override { return "OnGetProvisioningIdentityChangesTask"; }
};

// A refusal travels as the error half of the result, so it reaches the host through the same
// callback that a success would.
class OnProvisioningReviewIdentityChangesTask
    : public ServiceCallbackTask<std::nullptr_t,
                                 &IJexoAppService::OnProvisioningReviewIdentityChanges> {
 public:
  using ServiceCallbackTask::ServiceCallbackTask;
  std::string GetType() const override { return "OnProvisioningReviewIdentityChangesTask"; }
};

// Has the same result type as OnGetProvisioningIdentityChangesTask; only the callback and the type
// name tell the two apart.
class OnGetIdentityChangesTask
    : public ServiceCallbackTask<IdentityChanges, &IJexoAppService::OnGetIdentityChanges> {
 public:
  using ServiceCallbackTask::ServiceCallbackTask;
  std::string GetType() const override { return "OnGetIdentityChangesTask"; }
};

class OnReviewIdentityChangesTask
    : public ServiceCallbackTask<std::nullptr_t, &IJexoAppService::OnReviewIdentityChanges> {
 public:
  using ServiceCallbackTask::ServiceCallbackTask;
  std::string GetType() const override { return "OnReviewIdentityChangesTask"; }
};

// The callbacks of the std::nullptr_t tasks share one signature, so naming the wrong one here
// still compiles and the host would hear the answer to another operation. Check the callback
// against the class name when adding or copying a task.
class OnGroupCreateTask
    : public ServiceCallbackTask<std::nullptr_t, &IJexoAppService::OnGroupCreate> {
 public:
  using ServiceCallbackTask::ServiceCallbackTask;
  std::string GetType() const override { return "OnGroupCreateTask"; }
};

// Here a wrong callback is caught by the compiler, since its result parameter must be of
// GroupMembersAndInfo.
class OnGroupListMembersAndInfoTask
    : public ServiceCallbackTask<GroupMembersAndInfo, &IJexoAppService::OnGroupListMembersAndInfo> {
 public:
  using ServiceCallbackTask::ServiceCallbackTask;
  std::string GetType() const override { return "OnGroupListMembersAndInfoTask"; }
};

class OnGroupChangeMembersTask
    : public ServiceCallbackTask<std::nullptr_t, &IJexoAppService::OnGroupChangeMembers> {
 public:
  using ServiceCallbackTask::ServiceCallbackTask;
  std::string GetType() const override { return "OnGroupChangeMembersTask"; }
};

class OnGroupApproveMembersTask
    : public ServiceCallbackTask<std::nullptr_t, &IJexoAppService::OnGroupApproveMembers> {
 public:
  using ServiceCallbackTask::ServiceCallbackTask;
  std::string GetType() const override { return "OnGroupApproveMembersTask"; }
};

class OnGroupChangeSettingsTask
    : public ServiceCallbackTask<std::nullptr_t, &IJexoAppService::OnGroupChangeSettings> {
 public:
  using ServiceCallbackTask::ServiceCallbackTask;
  std::string GetType() const override { return "OnGroupChangeSettingsTask"; }
};

// The template arguments appear only in the base clause; inside the class, plain
// ServiceCallbackTask already means that one instantiation, which is why the using line can omit
// them.
class OnGroupSelfJoinTask
    : public ServiceCallbackTask<std::nullptr_t, &IJexoAppService::OnGroupSelfJoin> {
 public:
  using ServiceCallbackTask::ServiceCallbackTask;
  std::string GetType() const override { return "OnGroupSelfJoinTask"; }
};

}  // namespace jexobase
