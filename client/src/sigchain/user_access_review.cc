// Lockdown mode, review and stability of a user's devices.

#include <algorithm>

#include "sigchain/user.h"

namespace jexobase {

// Lockdown comes into force only once no rotation a link left is pending:
// until then the latest per-user key is one that a device outside the
// lockdown class may hold (a device the key server revoked without a new
// key), and senders would use it.
bool User::IsLockdownEnabled() const { return IsLockdownSet() && !PUKRotationPending(); }

bool User::IsLockdownSet() const { return state_->IsLockdownEnabled(); }

bool User::IsLockdownApproved(const client::UserSigchainDeviceEntry& entry) const {
  return state_->IsLockdownApproved(entry);
}

std::optional<PUKPublicHalf> User::GetEarliestAccessiblePUKInLockdownMode() const {
  if (!IsLockdownEnabled()) return std::nullopt;
  const std::optional<uint64_t> lockdown_class = state_->LockdownModeApprovalClass();
  if (!lockdown_class) return std::nullopt;
  return state_->GetEarliestAccessiblePUK(*lockdown_class);
}

bool User::HasReviewed(const raradiver::v1::DeviceID& a, const raradiver::v1::DeviceID& b) const {
  return state_->has_reviewed(a, b);
}

bool User::IsReviewedByAnyOf(const raradiver::v1::DeviceID& device,
                             const std::vector<raradiver::v1::DeviceID>& reviewers) const {
  return std::any_of(reviewers.begin(), reviewers.end(), [this, &device](const auto& reviewer) {
    return state_->has_reviewed(reviewer, device);
  });
}

bool User::IsStable(const raradiver::v1::DeviceID& id) const { return state_->is_stable(id); }

bool User::IsStable(const JBDeviceID& id) const {
  raradiver::v1::DeviceID device_id;
  device_id.set_device_id(id);
  return IsStable(device_id);
}

bool User::ContactSyncTrusts(const raradiver::v1::LinkHash& tail,
                             const raradiver::v1::DeviceID& device) const {
  return state_->ContactSyncTrusts(tail, device);
}

}  // namespace jexobase
