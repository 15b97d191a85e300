#include "api/i_jexo_app_service.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IJexoAppService::~IJexoAppService() = default;

void IJexoAppService::OnLogoutAndDeprovision(UserID const&) {}

void IJexoAppService::OnDeviceIsProvisioned(std::string const&, ErrorOrResult<bool> const&) {}

void IJexoAppService::OnGetIdentityAndDevices(std::string const&,
                                              ErrorOrResult<IdentityAndDevices> const&) {}

void IJexoAppService::OnEnsureDeviceIsProvisioned(
    std::string const&, ErrorOrResult<EnsureDeviceIsProvisionedResult> const&) {}

void IJexoAppService::OnProvisionFirstDevice(std::string const&,
                                             ErrorOrResult<ProvisionFirstDeviceResult> const&) {}

void IJexoAppService::OnReviewIdentityAndDevices(
    std::string const&, ErrorOrResult<ReviewIdentityAndDevicesResult> const&) {}

void IJexoAppService::OnGetDevicesToReviewForBackupKey(
    std::string const&, ErrorOrResult<DevicesToReviewForBackupKey> const&) {}

void IJexoAppService::OnIdentityOrDeviceChanged(IdentityOrDeviceChangedData const&) {}

void IJexoAppService::OnGetProvisioningIdentityChanges(std::string const&,
                                                       ErrorOrResult<IdentityChanges> const&) {}

void IJexoAppService::OnProvisioningReviewIdentityChanges(std::string const&,
                                                          ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::OnGetIdentityChanges(std::string const&,
                                           ErrorOrResult<IdentityChanges> const&) {}

void IJexoAppService::OnReviewIdentityChanges(std::string const&,
                                              ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::OnRevokeDevice(std::string const&, ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::OnRotateDeviceKey(std::string const&, ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::OnRenameDevice(std::string const&, ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::OnRotatePUK(std::string const&, ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::OnApprovalModal(IdentityChanges const&) {}

void IJexoAppService::OnAccessLossWarning(std::string const&, AccessLossWarning const&) {}

void IJexoAppService::SendIPCMessage(std::uint64_t const&, std::string const&) {
  jexobase_throw_error("IJexoAppService::SendIPCMessage not implemented");
}

void IJexoAppService::OnGenerateBackupKey(std::string const&, ErrorOrResult<std::string> const&) {}

void IJexoAppService::OnGenerateBackupKeyEx(std::string const&,
                                            ErrorOrResult<GenerateBackupKeyResult> const&) {}

void IJexoAppService::OnApproveFromBackupKey(std::string const&,
                                             ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::NotifyNeedBackupKey() {}

void IJexoAppService::NotifyDeviceApproved(DeviceApprovedInfo const&) {}

void IJexoAppService::OnSetLockdownMode(std::string const&, ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::RequestEscrowConsent(RequestEscrowConsentInfo const&) {}

void IJexoAppService::OnGroupCreate(std::string const&, ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::OnGroupListMembersAndInfo(std::string const&,
                                                ErrorOrResult<GroupMembersAndInfo> const&) {}

void IJexoAppService::OnGroupChangeMembers(std::string const&,
                                           ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::OnGroupApproveMembers(std::string const&,
                                            ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::OnGroupChangeSettings(std::string const&,
                                            ErrorOrResult<std::nullptr_t> const&) {}

void IJexoAppService::OnGroupSelfJoin(std::string const&, ErrorOrResult<std::nullptr_t> const&) {}

}  // namespace jexobase
