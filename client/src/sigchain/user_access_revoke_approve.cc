// What revoking devices costs a user and which devices an approval gains.

#include <unordered_set>

#include "core/proto_at.h"
#include "runtime/global_context.h"
#include "sigchain/unix_seconds.h"
#include "sigchain/user.h"

namespace jexobase {
namespace {

std::unordered_set<std::string> id_set(const std::vector<JBDeviceID>& ids) {
  return {ids.begin(), ids.end()};
}

// Lowers `lowest` to `approval_class`; the first value sets it.
void lower_to(std::optional<uint64_t>& lowest, uint64_t approval_class) {
  if (!lowest || approval_class < *lowest) lowest = approval_class;
}

}  // namespace

// An approval class is the seqno of its anchor device, so a lower number is an older class. One
// pass over the active devices finds the lowest class left by each list. With classes 1, 4 and 4,
// an empty baseline and the class 1 device revoked, the baseline leaves 1 and the revocation 4, so
// the result is the time device 4 was added.
std::optional<uint64_t> User::ComputeAccessLossOnRevoke(const std::vector<JBDeviceID>& revoked,
                                                        const std::vector<JBDeviceID>& baseline,
                                                        bool keep_own_device) const {
  std::unordered_set<std::string> revoked_ids = id_set(revoked);
  const std::unordered_set<std::string> baseline_ids = id_set(baseline);
  // Only the revoked set spares this device; a baseline that lists it still counts it as gone.
  if (keep_own_device) revoked_ids.erase(GCtx()->GetJBDeviceID());

  std::optional<uint64_t> lowest_after_baseline;
  std::optional<uint64_t> lowest_after_revoke;
  for (const auto& [seqno, entry] : state_->GetDevices()) {
    if (!entry.active()) continue;
    const std::string& id = entry.device_id().device_id();
    const uint64_t approval_class = state_->approval_class(entry);
    if (!baseline_ids.contains(id)) lower_to(lowest_after_baseline, approval_class);
    if (!revoked_ids.contains(id)) lower_to(lowest_after_revoke, approval_class);
  }

  if (!lowest_after_revoke) {
    // Nothing survives the revocation: everything is lost, unless nothing
    // survived the baseline either.
    if (lowest_after_baseline) return 0;
    return std::nullopt;
  }
  // When the baseline leaves no device but the revocation does, the optionals differ and the
  // surviving class is still reported.
  if (lowest_after_baseline == lowest_after_revoke) return std::nullopt;
  // The anchor comes from the full map and may itself be revoked, since a class can outlive the
  // device that began it.
  const client::UserSigchainDeviceEntry& anchor =
      ProtoAt(state_->GetDevices(), *lowest_after_revoke, "ComputeAccessLossOnRevoke");
  return static_cast<uint64_t>(UnixSeconds(anchor.added_at().timestamp().time()));
}

std::vector<BasicUserDeviceInfo> User::ComputeAccessGainOnApprove(
    const std::shared_ptr<Context>& ctx, const raradiver::v1::KID& approver_signing_kid) const {
  const client::UserSigchainDeviceEntry approver =
      state_
          ->find_device_by_signing_kid(approver_signing_kid,
                                       user_sigchain::ShouldAllowRevoked::kRefuse)
          .second;
  return ToBasicUserDeviceInfos(
      ctx, get_devices_with_predicate(*state_, [this, &approver](const auto& entry) {
        // The approver is the first argument, the reviewer; swapping the two would list devices
        // that have not reviewed the approver.
        return entry.active() && !state_->has_reviewed(approver, entry);
      }));
}

}  // namespace jexobase
