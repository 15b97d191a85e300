#include "service/service.h"

// PLACEHOLDER: operations owner fills this file in.

namespace jexobase {

void Service::DeviceIsProvisioned(const std::string&) {}
void Service::GetIdentityAndDevices(const std::string&) {}
void Service::EnsureDeviceIsProvisioned(const std::string&) {}
void Service::ProvisionFirstDevice(const std::string&) {}
void Service::ReviewIdentityAndDevices(const std::string&, const ReviewedIdentity&) {}
void Service::GetDevicesToReviewForBackupKey(const std::string&, const std::string&) {}
void Service::RevokeDevice(const std::string&, const std::vector<JBDeviceID>&) {}
void Service::RevokeDevice(const std::string&, const std::vector<JBDeviceID>&,
                           const std::uint64_t&, bool) {}
void Service::RenameDevice(const std::string&, const std::string&) {}
void Service::RotatePUK(const std::string&) {}
void Service::RotateDeviceKey(const std::string&) {}
void Service::GenerateBackupKey(const std::string&) {}
void Service::SetLockdownMode(const std::string&, bool) {}
void Service::ApproveFromBackupKey(const std::string&, const std::string&, const std::uint64_t&,
                                   const std::vector<JBDeviceID>&, bool) {}
void Service::ApproveFromBackupKey(const std::string&, const std::string&, const std::uint64_t&) {}
void Service::GetProvisioningIdentityChanges(const std::string&) {}
void Service::ProvisioningReviewIdentityChanges(const std::string&, const DeviceInfo&,
                                                const ReviewedIdentity&) {}
void Service::GetIdentityChanges(const std::string&) {}
void Service::ReviewIdentityChanges(const std::string&, const ReviewedIdentity&) {}
void Service::GroupCreate(const std::string&, const GroupIdentifier&) {}
void Service::GroupListMembersAndInfo(const std::string&, const GroupIdentifier&) {}
void Service::GroupChangeMembers(const std::string&, const GroupIdentifier&,
                                 const std::vector<GroupMemberWithCapabilities>&,
                                 const std::vector<GroupMember>&) {}
void Service::GroupApproveMembers(const std::string&, const GroupIdentifier&,
                                  const std::vector<GroupMember>&) {}
void Service::GroupChangeSettings(const std::string&, const GroupIdentifier&,
                                  const GroupSettingsChangeRequest&) {}
void Service::GroupSelfJoin(const std::string&, const GroupIdentifier&) {}

}  // namespace jexobase
