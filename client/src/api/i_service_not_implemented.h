#pragma once

// The texts with which IService's default bodies refuse the operations that
// this library does not offer. The service answers the same calls with the
// same texts through their callbacks, so both live here once.

namespace jexobase::i_service_not_implemented {

inline constexpr char kGetProvisioningIdentityChanges[] =
    "GetProvisioningIdentityChanges not implemented";
inline constexpr char kProvisioningReviewIdentityChanges[] =
    "ProvisioningReviewIdentityChanges not implemented";
inline constexpr char kGetIdentityChanges[] = "IService::GetIdentityChanges not implemented";
inline constexpr char kReviewIdentityChanges[] = "IService::ReviewIdentityChanges not implemented";
inline constexpr char kGroupCreate[] = "IService::GroupCreate not implemented";
inline constexpr char kGroupListMembersAndInfo[] =
    "IService::GroupListMembersAndInfo not implemented";
inline constexpr char kGroupChangeMembers[] = "IService::GroupChangeMembers not implemented";
inline constexpr char kGroupApproveMembers[] = "IService::GroupApproveMembers not implemented";
inline constexpr char kGroupChangeSettings[] = "IService::GroupChangeSettings not implemented";
inline constexpr char kGroupSelfJoin[] = "IService::GroupSelfJoin not implemented";

}  // namespace jexobase::i_service_not_implemented
