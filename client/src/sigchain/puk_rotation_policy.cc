// When a user-chain link must introduce a new per-user-key generation, when
// its signer may, and when a rotation it leaves out waits for a later link.

#include <algorithm>
#include <string>

#include "core/client_exception.h"
#include "sigchain/link_type_conversions.h"
#include "sigchain/user_chain_error_codes.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase::user_sigchain {
namespace {

bool isRevoked(const RevokedDevices& revoked, const std::string& device_id) {
  return std::any_of(revoked.begin(), revoked.end(), [&](const raradiver::v1::DeviceID& id) {
    return id.device_id() == device_id;
  });
}

}  // namespace

bool State::ShouldTriggerPUKRotate(const std::optional<raradiver::v1::DeviceID>& originator,
                                   LinkType type, const RevokedDevices& revoked) const {
  if (type == LinkType::USER_ROOT || type == LinkType::USER_PER_USER_KEY_ROTATE) return true;
  if (type == LinkType::USER_DEVICE_ADD && !IsLockdownEnabled()) return true;
  if (type == LinkType::USER_DEVICE_ROTATE) {
    if (!originator) {
      throw ClientException(1,
                            "ShouldTriggerPUKRotate: Programming error, originator ID must be "
                            "specified for USER_DEVICE_ROTATE",
                            kChainRuleBroken);
    }
    // A rotating device that holds the latest PUK must rotate it.
    if (ShouldHaveLatestPUK(
            find_device_by_device_id(*originator, ShouldAllowRevoked::kRefuse).second)) {
      return true;
    }
  }
  if (revoked.empty()) return false;

  // The holders the link revokes, each once, against how many there are:
  // the list of every holder is not made, a link revoking few devices of
  // many costs no more than its list.
  std::unordered_set<std::string> revoked_holders;
  bool originator_revoked = false;
  for (const raradiver::v1::DeviceID& id : revoked) {
    const std::optional<DeviceLookup> found =
        find_device_by_id_optional(JBDeviceID(id.device_id()), ShouldAllowRevoked::kRefuse);
    if (found && ShouldHaveLatestPUK(found->second)) revoked_holders.insert(id.device_id());
    if (originator && originator->device_id() == id.device_id()) originator_revoked = true;
  }
  if (revoked_holders.size() < LatestPUKHolderCount()) return !revoked_holders.empty();
  // Every holder is revoked: only an approval by a device that revokes
  // itself must leave a new generation behind.
  return originator_revoked &&
         (type == LinkType::USER_DEVICE_APPROVE || type == LinkType::USER_DEVICE_ADD_AND_APPROVE);
}

bool State::CanIntroduceNewPuk(const std::optional<raradiver::v1::DeviceID>& originator,
                               LinkType type, const RevokedDevices& revoked,
                               bool allow_self_revoke) const {
  if (type == LinkType::USER_ROOT || type == LinkType::USER_DEVICE_ADD) {
    return !IsLockdownEnabled();
  }
  if (!originator) return false;
  const bool self_revoke_allowed = type == LinkType::USER_DEVICE_REVOKE && allow_self_revoke;
  if (!self_revoke_allowed && isRevoked(revoked, originator->device_id())) return false;
  const DeviceLookup device = find_device_by_device_id(*originator, ShouldAllowRevoked::kRefuse);
  return !IsLockdownEnabled() ||
         approval_class(device.second) == state_.lockdown_mode_approval_class().seqno();
}

bool State::PUKRotateMustBeDeferred(const client::UserSigchainDeviceEntry* originator,
                                    const RevokedDevices& revoked, LinkType type) const {
  if (type == LinkType::USER_ROOT) return false;
  if (type == LinkType::USER_DEVICE_ADD) return IsLockdownEnabled();
  if (!originator || !originator->active()) return true;
  if (IsLockdownEnabled() &&
      approval_class(*originator) != state_.lockdown_mode_approval_class().seqno()) {
    return true;
  }
  if (revoked.empty()) return false;
  return isRevoked(revoked, originator->device_id().device_id());
}

bool State::check_puk_rotation(const raradiver::v1::UserInnerLinkBase& base,
                               const raradiver::v1::PerUserKey* puk,
                               const raradiver::v1::LinkType& link_type,
                               const RevokedDevices& revoked) const {
  const LinkType type = sigchain_utils::to_link_type(link_type);
  const std::string name = sigchain_utils::link_type_pb_to_string(link_type);

  const client::UserSigchainDeviceEntry* originator = nullptr;
  std::optional<raradiver::v1::DeviceID> originator_id;
  if (base.has_kid() && type != LinkType::USER_DEVICE_ADD) {
    originator = &find_device_by_signing_kid(base.kid(), ShouldAllowRevoked::kRefuse).second;
    originator_id = originator->device_id();
  }
  const bool trigger = ShouldTriggerPUKRotate(originator_id, type, revoked);
  const bool can = CanIntroduceNewPuk(originator_id, type, revoked, true);

  if (puk != nullptr) {
    if (!base.has_kid()) {
      throw ClientException(20004, "check_puk_rotation: cannot rotate puk on unsigned " + name,
                            kChainRuleBroken);
    }
    check_puk(*puk);
    if (!can) {
      throw ClientException(
          20004,
          "check_puk_rotation: " + name +
              " rotates PUK on link from device which should not have the latest PUK",
          kChainRuleBroken);
    }
  }

  bool deferred = false;
  if (trigger) {
    deferred = PUKRotateMustBeDeferred(originator, revoked, type);
    if (puk == nullptr && !deferred) {
      // The key server's revocations may leave the rotation to a later link.
      if (type == LinkType::USER_DEVICE_REVOKE) return true;
      throw ClientException(20004,
                            "check_puk_rotation: This link of type " + name +
                                " should rotate the PUK, but no PUK was provided",
                            kChainRuleBroken);
    }
  }
  return deferred;
}

}  // namespace jexobase::user_sigchain
