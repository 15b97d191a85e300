// Device look-ups, approval classes, stability, lockdown and the trust of a
// device for a chain tail.

#include <set>

#include "core/client_exception.h"
#include "core/hex.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase::user_sigchain {
namespace {

constexpr int kDeviceNotOnChain = 20011;

bool allows(ShouldAllowRevoked allow) { return allow == ShouldAllowRevoked::kAllow; }

bool isActive(const client::UserSigchainDeviceEntry& entry) { return entry.active(); }

}  // namespace

const DeviceMap& State::GetDevices() const {
  writeIndexAnswers();
  return state_.devices();
}

DeviceLookup State::indexedDevice(uint64_t key) const {
  return DeviceLookup(key, state_.devices().at(key));
}

std::optional<DeviceLookup> State::find_device_by_id_optional(const JBDeviceID& id,
                                                              ShouldAllowRevoked allow) const {
  // Ids are unique on a chain: the first match decides.
  const std::optional<uint64_t> key = index_->DeviceWithId(id);
  if (!key) return std::nullopt;
  const DeviceLookup found = indexedDevice(*key);
  if (isActive(found.second) || allows(allow)) return found;
  return std::nullopt;
}

DeviceLookup State::find_device_by_id(const JBDeviceID& id, ShouldAllowRevoked allow) const {
  std::optional<DeviceLookup> found = find_device_by_id_optional(id, ShouldAllowRevoked::kAllow);
  if (!found) {
    throw ClientException(kDeviceNotOnChain,
                          "find_device_by_id: sigchain device not found with id: " +
                              hexEncodeUnchecked(static_cast<const std::string&>(id)),
                          EXT_CODE_NONE);
  }
  if (!isActive(found->second) && !allows(allow)) {
    throw ClientException(kDeviceNotOnChain,
                          "find_device_by_id: device is inactive: " +
                              hexEncodeUnchecked(static_cast<const std::string&>(id)),
                          EXT_CODE_NONE);
  }
  return *found;
}

DeviceLookup State::find_device_by_device_id(const raradiver::v1::DeviceID& id,
                                             ShouldAllowRevoked allow) const {
  return find_device_by_id(JBDeviceID(id.device_id()), allow);
}

DeviceLookup State::find_device_by_signing_kid(const raradiver::v1::KID& kid,
                                               ShouldAllowRevoked allow) const {
  const std::string& wanted = kid.key_bytes();
  if (const std::optional<uint64_t> key = index_->SignerOf(wanted, allows(allow))) {
    return indexedDevice(*key);
  }
  throw ClientException(
      kDeviceNotOnChain,
      "find_device_by_signing_kid: device not found with kid: " + hexEncodeUnchecked(wanted),
      EXT_CODE_NONE);
}

uint64_t State::max_active_device_seqno() const {
  const std::set<uint64_t>& active = index_->ActiveDevices();
  return active.empty() ? 0 : *active.rbegin();
}

const client::UserSigchainDeviceEntry& State::latest_device() const {
  const std::optional<uint64_t> latest = index_->LatestDevice();
  if (!latest) {
    throw ClientException(1, "latest_device: no devices on the chain",
                          static_cast<InternalErrorExtendedCode>(37));
  }
  return state_.devices().at(*latest);
}

const client::UserSigchainDeviceEntry* State::latest_device_for_tail(
    const raradiver::v1::LinkHash& tail) const {
  const std::optional<uint64_t> latest = index_->LatestDevice(GetSeqnoFor(tail));
  if (!latest) return nullptr;
  return &state_.devices().at(*latest);
}

uint64_t State::approval_class(const raradiver::v1::DeviceID& id) const {
  return approval_class(find_device_by_device_id(id, ShouldAllowRevoked::kAllow).second);
}

// An entry is kept under the seqno of the link that added it.
uint64_t State::approval_class(const client::UserSigchainDeviceEntry& entry) const {
  return index_->ApprovalClass(entry.seqno().seqno(), entry);
}

bool State::has_reviewed(const raradiver::v1::DeviceID& a, const raradiver::v1::DeviceID& b) const {
  return approval_class(a) >= approval_class(b);
}

bool State::has_reviewed(const client::UserSigchainDeviceEntry& a,
                         const client::UserSigchainDeviceEntry& b) const {
  return approval_class(a) >= approval_class(b);
}

bool State::is_stable(const raradiver::v1::DeviceID& id) const {
  return is_stable(find_device_by_device_id(id, ShouldAllowRevoked::kAllow).second);
}

bool State::is_stable(const client::UserSigchainDeviceEntry& entry) const {
  return approval_class(entry) >= approval_class(latest_device());
}

uint32_t State::GetApprovalClassCount() const {
  return static_cast<uint32_t>(index_->ActiveClassCount());
}

bool State::IsLockdownEnabled() const { return state_.lockdown_mode_approval_class().seqno() != 0; }

std::optional<uint64_t> State::LockdownModeApprovalClass() const {
  if (!IsLockdownEnabled()) return std::nullopt;
  return state_.lockdown_mode_approval_class().seqno();
}

bool State::ShouldHaveLatestPUK(const client::UserSigchainDeviceEntry& entry) const {
  return isActive(entry) &&
         (!IsLockdownEnabled() ||
          approval_class(entry) == state_.lockdown_mode_approval_class().seqno());
}

std::size_t State::LatestPUKHolderCount() const {
  if (!IsLockdownEnabled()) return index_->ActiveDevices().size();
  return index_->ActiveDevicesOfClass(state_.lockdown_mode_approval_class().seqno());
}

std::unordered_set<JBDeviceID> State::GetDeviceIDsWithLatestPUK() const {
  std::unordered_set<JBDeviceID> ids;
  for (const uint64_t key : index_->ActiveDevices()) {
    const client::UserSigchainDeviceEntry& entry = state_.devices().at(key);
    if (ShouldHaveLatestPUK(entry)) ids.insert(JBDeviceID(entry.device_id().device_id()));
  }
  return ids;
}

bool State::ContactSyncTrusts(const raradiver::v1::LinkHash& tail,
                              const raradiver::v1::DeviceID& id) const {
  if (!IsAncestor(tail)) return false;
  const DeviceLookup device = find_device_by_device_id(id, ShouldAllowRevoked::kAllow);
  if (!isActive(device.second)) return false;
  const client::UserSigchainDeviceEntry* latest = latest_device_for_tail(tail);
  return latest != nullptr && approval_class(*latest) >= approval_class(device.second);
}

bool State::VerifyAttestationForDevice(const raradiver::v1::LinkHash& tail,
                                       const raradiver::v1::DeviceID& id) const {
  if (!IsAncestor(tail)) return false;
  const DeviceLookup device = find_device_by_device_id(id, ShouldAllowRevoked::kAllow);
  const client::UserSigchainDeviceEntry* latest = latest_device_for_tail(tail);
  return latest != nullptr && approval_class(*latest) >= approval_class(device.second);
}

bool State::ShouldUpdateAttestationDeviceOnly(const raradiver::v1::LinkHash& tail,
                                              const raradiver::v1::DeviceID& id) const {
  if (!IsAncestor(tail)) return false;
  if (GetSeqnoFor(tail) >= GetSeqno()) return false;
  const DeviceLookup device = find_device_by_device_id(id, ShouldAllowRevoked::kAllow);
  const uint64_t latest_class = approval_class(latest_device());
  if (approval_class(device.second) < latest_class) return false;
  const client::UserSigchainDeviceEntry* then = latest_device_for_tail(tail);
  return then != nullptr && approval_class(*then) < latest_class;
}

}  // namespace jexobase::user_sigchain
