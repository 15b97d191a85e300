#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "api/i_jexo_app_service.h"
#include "support/recording_app_common.h"

namespace jexobase::testing {

// The identity service's host app, recording every callback under its own
// name: answers with the request id as ids[0] and the result or error;
// notifications with their argument as the value (the request id, when they
// have one, as ids[0]); SendIPCMessage with a PeerMessage, which it then
// hands to the IPC sink, if one is set.
struct PeerMessage {
  std::uint64_t peer = 0;
  std::string bytes;
};

class RecordingJexoAppService : public IJexoAppService, public RecordingAppCommon {
 public:
  void OnLogoutAndDeprovision(UserID const& user) override;
  void OnDeviceIsProvisioned(std::string const& request_id,
                             ErrorOrResult<bool> const& result) override;
  void OnGetIdentityAndDevices(std::string const& request_id,
                               ErrorOrResult<IdentityAndDevices> const& result) override;
  void OnEnsureDeviceIsProvisioned(
      std::string const& request_id,
      ErrorOrResult<EnsureDeviceIsProvisionedResult> const& result) override;
  void OnProvisionFirstDevice(std::string const& request_id,
                              ErrorOrResult<ProvisionFirstDeviceResult> const& result) override;
  void OnReviewIdentityAndDevices(
      std::string const& request_id,
      ErrorOrResult<ReviewIdentityAndDevicesResult> const& result) override;
  void OnGetDevicesToReviewForBackupKey(
      std::string const& request_id,
      ErrorOrResult<DevicesToReviewForBackupKey> const& result) override;
  void OnIdentityOrDeviceChanged(IdentityOrDeviceChangedData const& data) override;
  void OnGetProvisioningIdentityChanges(std::string const& request_id,
                                        ErrorOrResult<IdentityChanges> const& result) override;
  void OnProvisioningReviewIdentityChanges(std::string const& request_id,
                                           ErrorOrResult<std::nullptr_t> const& result) override;
  void OnGetIdentityChanges(std::string const& request_id,
                            ErrorOrResult<IdentityChanges> const& result) override;
  void OnReviewIdentityChanges(std::string const& request_id,
                               ErrorOrResult<std::nullptr_t> const& result) override;
  void OnRevokeDevice(std::string const& request_id,
                      ErrorOrResult<std::nullptr_t> const& result) override;
  void OnRotateDeviceKey(std::string const& request_id,
                         ErrorOrResult<std::nullptr_t> const& result) override;
  void OnRenameDevice(std::string const& request_id,
                      ErrorOrResult<std::nullptr_t> const& result) override;
  void OnRotatePUK(std::string const& request_id,
                   ErrorOrResult<std::nullptr_t> const& result) override;
  void OnApprovalModal(IdentityChanges const& changes) override;
  void OnAccessLossWarning(std::string const& request_id,
                           AccessLossWarning const& warning) override;
  void SendIPCMessage(std::uint64_t const& peer, std::string const& message) override;
  void OnGenerateBackupKey(std::string const& request_id,
                           ErrorOrResult<std::string> const& result) override;
  void OnGenerateBackupKeyEx(std::string const& request_id,
                             ErrorOrResult<GenerateBackupKeyResult> const& result) override;
  void OnApproveFromBackupKey(std::string const& request_id,
                              ErrorOrResult<std::nullptr_t> const& result) override;
  void NotifyNeedBackupKey() override;
  void NotifyDeviceApproved(DeviceApprovedInfo const& info) override;
  void OnSetLockdownMode(std::string const& request_id,
                         ErrorOrResult<std::nullptr_t> const& result) override;
  void RequestEscrowConsent(RequestEscrowConsentInfo const& info) override;
  void OnGroupCreate(std::string const& request_id,
                     ErrorOrResult<std::nullptr_t> const& result) override;
  void OnGroupListMembersAndInfo(std::string const& request_id,
                                 ErrorOrResult<GroupMembersAndInfo> const& result) override;
  void OnGroupChangeMembers(std::string const& request_id,
                            ErrorOrResult<std::nullptr_t> const& result) override;
  void OnGroupApproveMembers(std::string const& request_id,
                             ErrorOrResult<std::nullptr_t> const& result) override;
  void OnGroupChangeSettings(std::string const& request_id,
                             ErrorOrResult<std::nullptr_t> const& result) override;
  void OnGroupSelfJoin(std::string const& request_id,
                       ErrorOrResult<std::nullptr_t> const& result) override;

  // Where SendIPCMessage carries each frame after recording it, as the
  // host's pipe to its other instances would; what the sink throws leaves
  // SendIPCMessage. An empty sink carries nothing.
  using IPCSink = std::function<void(std::uint64_t peer, std::string const& bytes)>;
  void SetIPCSink(IPCSink sink);

 private:
  std::mutex sink_mutex_;
  IPCSink ipc_sink_;
};

}  // namespace jexobase::testing
