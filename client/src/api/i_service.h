#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/device_info.h"
#include "api/group_identifier.h"
#include "api/group_member.h"
#include "api/group_member_with_capabilities.h"
#include "api/group_settings_change_request.h"
#include "api/i_jb_common_handler.h"
#include "api/i_jexo_app_service.h"
#include "api/i_jxmail.h"
#include "api/i_secret_store.h"
#include "api/i_voicemail.h"
#include "api/jb_device_id.h"
#include "api/reviewed_identity.h"
#include "api/user_id.h"
#include "core/error_or_result.h"
#include "core/export.h"

namespace jexobase {

// The identity and device service object. Almost every operation is
// asynchronous: it takes a request id chosen by the host, returns at once,
// and the answer arrives later through the IJexoAppService callback named
// after the operation with "On" in front, with the same request id.
class JEXOBASE_EXPORT IService : public IJbCommonHandler {
 public:
  ~IService() override;

  // Does nothing: the service takes its IPC messages with the peer id.
  void IncomingIPCMessage(std::string const& message) override;

  virtual void Init(IJexoAppService* app, ISecretStore* secret_store);
  // New e-mail and voicemail objects owned by the caller, released with
  // DestroyJxmail and DestroyVoicemail; the shared forms' last release
  // destroys the object as those do.
  virtual jxmail::IJxmail* CreateJxmail();
  virtual std::shared_ptr<jxmail::IJxmail> CreateJxmailShared();
  virtual voicemail::IVoicemail* CreateVoicemail();
  virtual std::shared_ptr<voicemail::IVoicemail> CreateVoicemailShared();
  virtual void UpdateAccessToken(std::string const& access_token);
  virtual void OnJPNSConnect();
  virtual void OnJPNSDisconnect();
  virtual void OnJPNSPushData(std::string const& payload);
  virtual void DeviceIsProvisioned(std::string const& request_id);
  virtual void GetIdentityAndDevices(std::string const& request_id);
  virtual void EnsureDeviceIsProvisioned(std::string const& request_id);
  virtual void ProvisionFirstDevice(std::string const& request_id);
  // Calls the ReviewedIdentity form with the sequence number, devices and
  // flag, and an empty escrow admin.
  virtual void ReviewIdentityAndDevices(std::string const& request_id, std::uint64_t const& seqno,
                                        std::vector<JBDeviceID> const& device_ids, bool flag);
  virtual void ReviewIdentityAndDevices(std::string const& request_id,
                                        ReviewedIdentity const& reviewed);
  virtual void GetDevicesToReviewForBackupKey(std::string const& request_id,
                                              std::string const& backup_key);
  virtual void GetProvisioningIdentityChanges(std::string const& request_id);
  // Calls the ReviewedIdentity form, as ReviewIdentityAndDevices does.
  virtual void ProvisioningReviewIdentityChanges(std::string const& request_id,
                                                 DeviceInfo const& device,
                                                 std::uint64_t const& seqno,
                                                 std::vector<JBDeviceID> const& device_ids,
                                                 bool flag);
  virtual void ProvisioningReviewIdentityChanges(std::string const& request_id,
                                                 DeviceInfo const& device,
                                                 ReviewedIdentity const& reviewed);
  virtual void GetIdentityChanges(std::string const& request_id);
  // Calls the ReviewedIdentity form, as ReviewIdentityAndDevices does.
  virtual void ReviewIdentityChanges(std::string const& request_id, std::uint64_t const& seqno,
                                     std::vector<JBDeviceID> const& device_ids, bool flag);
  virtual void ReviewIdentityChanges(std::string const& request_id,
                                     ReviewedIdentity const& reviewed);
  virtual void RevokeDevice(std::string const& request_id,
                            std::vector<JBDeviceID> const& device_ids);
  virtual void RevokeDevice(std::string const& request_id,
                            std::vector<JBDeviceID> const& device_ids, std::uint64_t const& seqno,
                            bool flag);
  virtual void RenameDevice(std::string const& request_id, std::string const& name);
  virtual void RotatePUK(std::string const& request_id);
  virtual void RotateDeviceKey(std::string const& request_id);
  // Bytes from the library instance of another process of the host.
  virtual void IncomingIPCMessage(std::uint64_t const& peer, std::string const& message);
  // This device's id, at once.
  virtual JBDeviceID GetJBDeviceID() const;
  virtual void GenerateBackupKey(std::string const& request_id);
  virtual void SetLockdownMode(std::string const& request_id, bool enabled);
  virtual void ApproveFromBackupKey(std::string const& request_id, std::string const& backup_key,
                                    std::uint64_t const& seqno,
                                    std::vector<JBDeviceID> const& device_ids, bool flag);
  virtual void ApproveFromBackupKey(std::string const& request_id, std::string const& backup_key,
                                    std::uint64_t const& seqno);
  virtual void GroupCreate(std::string const& request_id, GroupIdentifier const& group);
  virtual void GroupListMembersAndInfo(std::string const& request_id, GroupIdentifier const& group);
  virtual void GroupChangeMembers(std::string const& request_id, GroupIdentifier const& group,
                                  std::vector<GroupMemberWithCapabilities> const& upserts,
                                  std::vector<GroupMember> const& removals);
  virtual void GroupApproveMembers(std::string const& request_id, GroupIdentifier const& group,
                                   std::vector<GroupMember> const& members);
  virtual void GroupChangeSettings(std::string const& request_id, GroupIdentifier const& group,
                                   GroupSettingsChangeRequest const& change);
  virtual void GroupSelfJoin(std::string const& request_id, GroupIdentifier const& group);
  // The host's acknowledgement that the key server restarted the account,
  // ADN or e-mail chain (`chain`: "ACCOUNT", "ADN" or "EMAIL") of `user` from
  // the new root `root` over the tail this device stored, which every load
  // refuses as a rollback until then. `stored_tail` and `root` are in hex as
  // that refusal names them: the host checks that root is the one it
  // expects. Synchronous: it records the acknowledgement in memory beside
  // those of other tails of that chain (a load may be refused below two:
  // acknowledge each it names), and refuses malformed arguments, or one made
  // while a load under way takes every acknowledgement held for that chain.
  // The next load of `user` takes the chain restarted from `root`, if its
  // stored tail is still `stored_tail` (else that load is refused as before),
  // and holds every later answer to it; a chain from any other root (a chain
  // an earlier restart left, served again) is refused, naming its root. An
  // acknowledgement of a tail already acknowledged names `root` from then
  // on. The acknowledgements of a chain take one restart: a refusal of
  // another root names the root taken, which the host may pass as
  // `stored_tail`, with the root in hand as `root`, to say that chain was
  // restarted too (the next load then takes the one in hand in its place).
  // Kept until the service is shut down, a few per chain (the oldest goes
  // first), and a bounded number once settled: a refusal after a restart of
  // the process, or of a tail whose acknowledgement went, names the tail and
  // root again, to be acknowledged again.
  virtual ErrorOrResult<std::nullptr_t> AcknowledgeRestartedChain(UserID const& user,
                                                                  std::string const& chain,
                                                                  std::string const& stored_tail,
                                                                  std::string const& root);
};

}  // namespace jexobase
