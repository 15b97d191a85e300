#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/access_loss_warning.h"
#include "api/device_approved_info.h"
#include "api/devices_to_review_for_backup_key.h"
#include "api/ensure_device_is_provisioned_result.h"
#include "api/generate_backup_key_result.h"
#include "api/group_members_and_info.h"
#include "api/i_app_common.h"
#include "api/identity_and_devices.h"
#include "api/identity_changes.h"
#include "api/identity_or_device_changed_data.h"
#include "api/provision_first_device_result.h"
#include "api/request_escrow_consent_info.h"
#include "api/review_identity_and_devices_result.h"
#include "api/user_id.h"
#include "core/error_or_result.h"
#include "core/export.h"

namespace jexobase {

// The host object of the identity service: the answers of IService's
// asynchronous operations (same request id), the service's notifications,
// and the pipe to other library instances. All of them reach the host on its
// main thread.
class JEXOBASE_EXPORT IJexoAppService : public virtual IAppCommon {
 public:
  ~IJexoAppService() override;

  virtual void OnLogoutAndDeprovision(UserID const& user);
  virtual void OnDeviceIsProvisioned(std::string const& request_id,
                                     ErrorOrResult<bool> const& result);
  virtual void OnGetIdentityAndDevices(std::string const& request_id,
                                       ErrorOrResult<IdentityAndDevices> const& result);
  virtual void OnEnsureDeviceIsProvisioned(
      std::string const& request_id, ErrorOrResult<EnsureDeviceIsProvisionedResult> const& result);
  virtual void OnProvisionFirstDevice(std::string const& request_id,
                                      ErrorOrResult<ProvisionFirstDeviceResult> const& result);
  virtual void OnReviewIdentityAndDevices(
      std::string const& request_id, ErrorOrResult<ReviewIdentityAndDevicesResult> const& result);
  virtual void OnGetDevicesToReviewForBackupKey(
      std::string const& request_id, ErrorOrResult<DevicesToReviewForBackupKey> const& result);
  virtual void OnIdentityOrDeviceChanged(IdentityOrDeviceChangedData const& data);
  virtual void OnGetProvisioningIdentityChanges(std::string const& request_id,
                                                ErrorOrResult<IdentityChanges> const& result);
  virtual void OnProvisioningReviewIdentityChanges(std::string const& request_id,
                                                   ErrorOrResult<std::nullptr_t> const& result);
  virtual void OnGetIdentityChanges(std::string const& request_id,
                                    ErrorOrResult<IdentityChanges> const& result);
  virtual void OnReviewIdentityChanges(std::string const& request_id,
                                       ErrorOrResult<std::nullptr_t> const& result);
  virtual void OnRevokeDevice(std::string const& request_id,
                              ErrorOrResult<std::nullptr_t> const& result);
  virtual void OnRotateDeviceKey(std::string const& request_id,
                                 ErrorOrResult<std::nullptr_t> const& result);
  virtual void OnRenameDevice(std::string const& request_id,
                              ErrorOrResult<std::nullptr_t> const& result);
  virtual void OnRotatePUK(std::string const& request_id,
                           ErrorOrResult<std::nullptr_t> const& result);
  virtual void OnApprovalModal(IdentityChanges const& changes);
  virtual void OnAccessLossWarning(std::string const& request_id, AccessLossWarning const& warning);
  // Hands bytes to the library instance of another process. The service
  // calls it inside Heartbeat whenever a message for a peer waits, so a host
  // that lets library instances talk must override it.
  virtual void SendIPCMessage(std::uint64_t const& peer, std::string const& message);
  virtual void OnGenerateBackupKey(std::string const& request_id,
                                   ErrorOrResult<std::string> const& result);
  virtual void OnGenerateBackupKeyEx(std::string const& request_id,
                                     ErrorOrResult<GenerateBackupKeyResult> const& result);
  virtual void OnApproveFromBackupKey(std::string const& request_id,
                                      ErrorOrResult<std::nullptr_t> const& result);
  virtual void NotifyNeedBackupKey();
  virtual void NotifyDeviceApproved(DeviceApprovedInfo const& info);
  virtual void OnSetLockdownMode(std::string const& request_id,
                                 ErrorOrResult<std::nullptr_t> const& result);
  virtual void RequestEscrowConsent(RequestEscrowConsentInfo const& info);
  virtual void OnGroupCreate(std::string const& request_id,
                             ErrorOrResult<std::nullptr_t> const& result);
  virtual void OnGroupListMembersAndInfo(std::string const& request_id,
                                         ErrorOrResult<GroupMembersAndInfo> const& result);
  virtual void OnGroupChangeMembers(std::string const& request_id,
                                    ErrorOrResult<std::nullptr_t> const& result);
  virtual void OnGroupApproveMembers(std::string const& request_id,
                                     ErrorOrResult<std::nullptr_t> const& result);
  virtual void OnGroupChangeSettings(std::string const& request_id,
                                     ErrorOrResult<std::nullptr_t> const& result);
  virtual void OnGroupSelfJoin(std::string const& request_id,
                               ErrorOrResult<std::nullptr_t> const& result);
};

}  // namespace jexobase
