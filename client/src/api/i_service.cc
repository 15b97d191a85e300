#include "api/i_service.h"

#include "api/i_service_not_implemented.h"
#include "core/jexobase_throw_error.h"

namespace jexobase {
namespace {

// The short forms of the review calls name only the sequence number, the
// devices and the flag; the escrow admin stays empty.
ReviewedIdentity MakeReviewedIdentity(std::uint64_t seqno,
                                      std::vector<JBDeviceID> const& device_ids, bool flag) {
  ReviewedIdentity reviewed;
  reviewed.seqno = seqno;
  reviewed.device_ids = device_ids;
  reviewed.flag = flag;
  return reviewed;
}

}  // namespace

IService::~IService() = default;

void IService::IncomingIPCMessage(std::string const&) {}

void IService::Init(IJexoAppService*, ISecretStore*) {
  jexobase_throw_error("IService::Init not implemented");
}

jxmail::IJxmail* IService::CreateJxmail() {
  jexobase_throw_error("IService::CreateJxmail not implemented");
}

std::shared_ptr<jxmail::IJxmail> IService::CreateJxmailShared() {
  jexobase_throw_error("IService::CreateJxmailShared not implemented");
}

voicemail::IVoicemail* IService::CreateVoicemail() {
  jexobase_throw_error("IService::CreateVoicemail not implemented");
}

std::shared_ptr<voicemail::IVoicemail> IService::CreateVoicemailShared() {
  jexobase_throw_error("IService::CreateVoicemailShared not implemented");
}

void IService::UpdateAccessToken(std::string const&) {
  jexobase_throw_error("IService::UpdateAccessToken not implemented");
}

void IService::OnJPNSConnect() {}

void IService::OnJPNSDisconnect() {}

void IService::OnJPNSPushData(std::string const&) {}

void IService::DeviceIsProvisioned(std::string const&) {
  jexobase_throw_error("IService::DeviceIsProvisioned not implemented");
}

void IService::GetIdentityAndDevices(std::string const&) {
  jexobase_throw_error("IService::GetIdentityAndDevices not implemented");
}

void IService::EnsureDeviceIsProvisioned(std::string const&) {
  jexobase_throw_error("IService::EnsureDeviceIsProvisioned not implemented");
}

void IService::ProvisionFirstDevice(std::string const&) {
  jexobase_throw_error("IService::ProvisionFirstDevice not implemented");
}

void IService::ReviewIdentityAndDevices(std::string const& request_id, std::uint64_t const& seqno,
                                        std::vector<JBDeviceID> const& device_ids, bool flag) {
  ReviewIdentityAndDevices(request_id, MakeReviewedIdentity(seqno, device_ids, flag));
}

void IService::ReviewIdentityAndDevices(std::string const&, ReviewedIdentity const&) {
  jexobase_throw_error("IService::ReviewIdentityAndDevices not implemented");
}

void IService::GetDevicesToReviewForBackupKey(std::string const&, std::string const&) {
  jexobase_throw_error("GetDevicesToReviewForBackupKey not implemented");
}

void IService::GetProvisioningIdentityChanges(std::string const&) {
  jexobase_throw_error(i_service_not_implemented::kGetProvisioningIdentityChanges);
}

void IService::ProvisioningReviewIdentityChanges(std::string const& request_id,
                                                 DeviceInfo const& device,
                                                 std::uint64_t const& seqno,
                                                 std::vector<JBDeviceID> const& device_ids,
                                                 bool flag) {
  ProvisioningReviewIdentityChanges(request_id, device,
                                    MakeReviewedIdentity(seqno, device_ids, flag));
}

void IService::ProvisioningReviewIdentityChanges(std::string const&, DeviceInfo const&,
                                                 ReviewedIdentity const&) {
  jexobase_throw_error(i_service_not_implemented::kProvisioningReviewIdentityChanges);
}

void IService::GetIdentityChanges(std::string const&) {
  jexobase_throw_error(i_service_not_implemented::kGetIdentityChanges);
}

void IService::ReviewIdentityChanges(std::string const& request_id, std::uint64_t const& seqno,
                                     std::vector<JBDeviceID> const& device_ids, bool flag) {
  ReviewIdentityChanges(request_id, MakeReviewedIdentity(seqno, device_ids, flag));
}

void IService::ReviewIdentityChanges(std::string const&, ReviewedIdentity const&) {
  jexobase_throw_error(i_service_not_implemented::kReviewIdentityChanges);
}

void IService::RevokeDevice(std::string const&, std::vector<JBDeviceID> const&) {
  jexobase_throw_error("IService::RevokeDevice not implemented");
}

void IService::RevokeDevice(std::string const&, std::vector<JBDeviceID> const&,
                            std::uint64_t const&, bool) {
  jexobase_throw_error("IService::RevokeDevice not implemented");
}

void IService::RenameDevice(std::string const&, std::string const&) {
  jexobase_throw_error("IService::RenameDevice not implemented");
}

void IService::RotatePUK(std::string const&) {
  jexobase_throw_error("IService::RotatePUK not implemented");
}

void IService::RotateDeviceKey(std::string const&) {
  jexobase_throw_error("IService::RotateDeviceKey not implemented");
}

void IService::IncomingIPCMessage(std::uint64_t const&, std::string const&) {}

JBDeviceID IService::GetJBDeviceID() const {
  jexobase_throw_error("IService::GetJBDeviceID not implemented");
}

void IService::GenerateBackupKey(std::string const&) {
  jexobase_throw_error("IService::GenerateBackupKey not implemented");
}

void IService::SetLockdownMode(std::string const&, bool) {
  jexobase_throw_error("IService::SetLockdownMode not implemented");
}

void IService::ApproveFromBackupKey(std::string const&, std::string const&, std::uint64_t const&,
                                    std::vector<JBDeviceID> const&, bool) {
  jexobase_throw_error("IService::ApproveFromBackupKey not implemented");
}

void IService::ApproveFromBackupKey(std::string const&, std::string const&, std::uint64_t const&) {
  jexobase_throw_error("IService::ApproveFromBackupKey not implemented");
}

void IService::GroupCreate(std::string const&, GroupIdentifier const&) {
  jexobase_throw_error(i_service_not_implemented::kGroupCreate);
}

void IService::GroupListMembersAndInfo(std::string const&, GroupIdentifier const&) {
  jexobase_throw_error(i_service_not_implemented::kGroupListMembersAndInfo);
}

void IService::GroupChangeMembers(std::string const&, GroupIdentifier const&,
                                  std::vector<GroupMemberWithCapabilities> const&,
                                  std::vector<GroupMember> const&) {
  jexobase_throw_error(i_service_not_implemented::kGroupChangeMembers);
}

void IService::GroupApproveMembers(std::string const&, GroupIdentifier const&,
                                   std::vector<GroupMember> const&) {
  jexobase_throw_error(i_service_not_implemented::kGroupApproveMembers);
}

void IService::GroupChangeSettings(std::string const&, GroupIdentifier const&,
                                   GroupSettingsChangeRequest const&) {
  jexobase_throw_error(i_service_not_implemented::kGroupChangeSettings);
}

void IService::GroupSelfJoin(std::string const&, GroupIdentifier const&) {
  jexobase_throw_error(i_service_not_implemented::kGroupSelfJoin);
}

ErrorOrResult<std::nullptr_t> IService::AcknowledgeRestartedChain(UserID const&, std::string const&,
                                                                  std::string const&,
                                                                  std::string const&) {
  jexobase_throw_error("IService::AcknowledgeRestartedChain not implemented");
}

}  // namespace jexobase
