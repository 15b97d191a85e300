#include "support/recording_jexo_app_service.h"

#include <utility>

#include "support/freed_secret_watch.h"

namespace jexobase::testing {

void RecordingJexoAppService::OnLogoutAndDeprovision(UserID const& user) {
  log_.Add({"OnLogoutAndDeprovision", {}, std::nullopt, user});
}

void RecordingJexoAppService::OnDeviceIsProvisioned(std::string const& request_id,
                                                    ErrorOrResult<bool> const& result) {
  log_.AddAnswer("OnDeviceIsProvisioned", {request_id}, result);
}

void RecordingJexoAppService::OnGetIdentityAndDevices(
    std::string const& request_id, ErrorOrResult<IdentityAndDevices> const& result) {
  log_.AddAnswer("OnGetIdentityAndDevices", {request_id}, result);
}

void RecordingJexoAppService::OnEnsureDeviceIsProvisioned(
    std::string const& request_id, ErrorOrResult<EnsureDeviceIsProvisionedResult> const& result) {
  log_.AddAnswer("OnEnsureDeviceIsProvisioned", {request_id}, result);
}

void RecordingJexoAppService::OnProvisionFirstDevice(
    std::string const& request_id, ErrorOrResult<ProvisionFirstDeviceResult> const& result) {
  log_.AddAnswer("OnProvisionFirstDevice", {request_id}, result);
}

void RecordingJexoAppService::OnReviewIdentityAndDevices(
    std::string const& request_id, ErrorOrResult<ReviewIdentityAndDevicesResult> const& result) {
  log_.AddAnswer("OnReviewIdentityAndDevices", {request_id}, result);
}

void RecordingJexoAppService::OnGetDevicesToReviewForBackupKey(
    std::string const& request_id, ErrorOrResult<DevicesToReviewForBackupKey> const& result) {
  log_.AddAnswer("OnGetDevicesToReviewForBackupKey", {request_id}, result);
}

void RecordingJexoAppService::OnIdentityOrDeviceChanged(IdentityOrDeviceChangedData const& data) {
  log_.Add({"OnIdentityOrDeviceChanged", {}, std::nullopt, data});
}

void RecordingJexoAppService::OnGetProvisioningIdentityChanges(
    std::string const& request_id, ErrorOrResult<IdentityChanges> const& result) {
  log_.AddAnswer("OnGetProvisioningIdentityChanges", {request_id}, result);
}

void RecordingJexoAppService::OnProvisioningReviewIdentityChanges(
    std::string const& request_id, ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnProvisioningReviewIdentityChanges", {request_id}, result);
}

void RecordingJexoAppService::OnGetIdentityChanges(std::string const& request_id,
                                                   ErrorOrResult<IdentityChanges> const& result) {
  log_.AddAnswer("OnGetIdentityChanges", {request_id}, result);
}

void RecordingJexoAppService::OnReviewIdentityChanges(std::string const& request_id,
                                                      ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnReviewIdentityChanges", {request_id}, result);
}

void RecordingJexoAppService::OnRevokeDevice(std::string const& request_id,
                                             ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnRevokeDevice", {request_id}, result);
}

void RecordingJexoAppService::OnRotateDeviceKey(std::string const& request_id,
                                                ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnRotateDeviceKey", {request_id}, result);
}

void RecordingJexoAppService::OnRenameDevice(std::string const& request_id,
                                             ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnRenameDevice", {request_id}, result);
}

void RecordingJexoAppService::OnRotatePUK(std::string const& request_id,
                                          ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnRotatePUK", {request_id}, result);
}

void RecordingJexoAppService::OnApprovalModal(IdentityChanges const& changes) {
  log_.Add({"OnApprovalModal", {}, std::nullopt, changes});
}

void RecordingJexoAppService::OnAccessLossWarning(std::string const& request_id,
                                                  AccessLossWarning const& warning) {
  log_.Add({"OnAccessLossWarning", {request_id}, std::nullopt, warning});
}

void RecordingJexoAppService::SendIPCMessage(std::uint64_t const& peer,
                                             std::string const& message) {
  log_.Add({"SendIPCMessage", {}, std::nullopt, PeerMessage{peer, message}});
  IPCSink sink;
  {
    const std::lock_guard<std::mutex> lock(sink_mutex_);
    sink = ipc_sink_;
  }
  if (sink) sink(peer, message);
}

void RecordingJexoAppService::SetIPCSink(IPCSink sink) {
  const std::lock_guard<std::mutex> lock(sink_mutex_);
  ipc_sink_ = std::move(sink);
}

void RecordingJexoAppService::OnGenerateBackupKey(std::string const& request_id,
                                                  ErrorOrResult<std::string> const& result) {
  log_.AddAnswer("OnGenerateBackupKey", {request_id}, result);
}

void RecordingJexoAppService::OnGenerateBackupKeyEx(
    std::string const& request_id, ErrorOrResult<GenerateBackupKeyResult> const& result) {
  if (result.is_result()) {
    testing_util::WatchSecret(testing_util::SecretKind::kBackupKeyText,
                              result.get_result().backup_key);
  }
  log_.AddAnswer("OnGenerateBackupKeyEx", {request_id}, result);
}

void RecordingJexoAppService::OnApproveFromBackupKey(std::string const& request_id,
                                                     ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnApproveFromBackupKey", {request_id}, result);
}

void RecordingJexoAppService::NotifyNeedBackupKey() {
  log_.Add({"NotifyNeedBackupKey", {}, std::nullopt, {}});
}

void RecordingJexoAppService::NotifyDeviceApproved(DeviceApprovedInfo const& info) {
  log_.Add({"NotifyDeviceApproved", {}, std::nullopt, info});
}

void RecordingJexoAppService::OnSetLockdownMode(std::string const& request_id,
                                                ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnSetLockdownMode", {request_id}, result);
}

void RecordingJexoAppService::RequestEscrowConsent(RequestEscrowConsentInfo const& info) {
  log_.Add({"RequestEscrowConsent", {}, std::nullopt, info});
}

void RecordingJexoAppService::OnGroupCreate(std::string const& request_id,
                                            ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnGroupCreate", {request_id}, result);
}

void RecordingJexoAppService::OnGroupListMembersAndInfo(
    std::string const& request_id, ErrorOrResult<GroupMembersAndInfo> const& result) {
  log_.AddAnswer("OnGroupListMembersAndInfo", {request_id}, result);
}

void RecordingJexoAppService::OnGroupChangeMembers(std::string const& request_id,
                                                   ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnGroupChangeMembers", {request_id}, result);
}

void RecordingJexoAppService::OnGroupApproveMembers(std::string const& request_id,
                                                    ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnGroupApproveMembers", {request_id}, result);
}

void RecordingJexoAppService::OnGroupChangeSettings(std::string const& request_id,
                                                    ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnGroupChangeSettings", {request_id}, result);
}

void RecordingJexoAppService::OnGroupSelfJoin(std::string const& request_id,
                                              ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnGroupSelfJoin", {request_id}, result);
}

}  // namespace jexobase::testing
