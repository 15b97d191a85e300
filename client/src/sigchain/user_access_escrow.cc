// A user's escrow device, its escrowed key and the admin it is sealed to.

#include "api/group_member_type.h"
#include "sigchain/user.h"

namespace jexobase {

std::optional<client::UserSigchainDeviceEntry> User::GetActiveEscrowDevice() const {
  return state_->GetActiveEscrowDevice();
}

// An escrowed key is looked up by the seqno of the escrow device's entry, so without such a device
// the state is never asked.
std::optional<DeviceKey> User::GetActiveEscrowDeviceKey() const {
  const std::optional<client::UserSigchainDeviceEntry> escrow = GetActiveEscrowDevice();
  if (!escrow) return std::nullopt;
  return state_->GetEscrowDeviceKey(escrow->seqno().seqno());
}

std::optional<UserID> User::GetActiveEscrowAdminUserID() const {
  const std::optional<client::UserSigchainDeviceEntry> escrow = GetActiveEscrowDevice();
  // The type is checked before the id is used, because the same field also holds ids of members
  // that are not users.
  if (!escrow ||
      escrow->escrow_admin().type().enum_value() != static_cast<int64_t>(GroupMemberType::USER)) {
    return std::nullopt;
  }
  return UserID(escrow->escrow_admin().id());
}

bool User::MatchesDesignatedEscrowAdmin(const BasicEscrowAdminInfo& info) const {
  const std::optional<client::UserSigchainDeviceEntry> escrow = GetActiveEscrowDevice();
  if (!escrow) return false;
  const raradiver::v1::GroupMember& admin = escrow->escrow_admin();
  // A newer generation also matches: with info.puk_generation 5, a device sealed at 5 or 7 passes
  // and one sealed at 4 does not.
  return admin.id() == info.member_id &&
         admin.type().enum_value() == static_cast<int64_t>(info.member_type) &&
         escrow->escrow_admin_puk_generation().generation() >= info.puk_generation;
}

}  // namespace jexobase
