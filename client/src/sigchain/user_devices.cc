// The device lists of a user and their app-facing records.

#include <algorithm>

#include "runtime/global_context.h"
#include "sigchain/user.h"

namespace jexobase {

std::vector<client::UserSigchainDeviceEntry> get_devices_with_predicate(
    const user_sigchain::State& state, const DevicePredicate& predicate) {
  std::vector<client::UserSigchainDeviceEntry> devices;
  for (const auto& [seqno, entry] : state.GetDevices()) {
    if (predicate(entry)) devices.push_back(entry);
  }
  std::sort(devices.begin(), devices.end(),
            [](const auto& a, const auto& b) { return a.seqno().seqno() < b.seqno().seqno(); });
  return devices;
}

std::vector<client::UserSigchainDeviceEntry> User::GetAllDevices() const {
  return get_devices_with_predicate(*state_, [](const auto&) { return true; });
}

std::vector<client::UserSigchainDeviceEntry> User::GetActiveDevices() const {
  return get_devices_with_predicate(*state_, [](const auto& entry) { return entry.active(); });
}

std::vector<client::UserSigchainDeviceEntry> User::GetRevokedDevices() const {
  return get_devices_with_predicate(*state_, [](const auto& entry) { return !entry.active(); });
}

std::vector<client::UserSigchainDeviceEntry> User::GetDevicesToReview() const {
  const std::optional<user_sigchain::DeviceLookup> self = state_->find_device_by_id_optional(
      GCtx()->GetJBDeviceIDAllowEmpty(), user_sigchain::ShouldAllowRevoked::kAllow);
  if (!self || !self->second.active()) return GetAllDevices();
  return get_devices_with_predicate(*state_, [this, &self](const auto& entry) {
    return !state_->has_reviewed(self->second, entry);
  });
}

bool User::HasBackupKey() const {
  const std::vector<client::UserSigchainDeviceEntry> active = GetActiveDevices();
  return std::any_of(active.begin(), active.end(), [](const auto& entry) {
    return entry.device_type().enum_value() == static_cast<int64_t>(DeviceType::BACKUP_KEY);
  });
}

bool User::isStranded() const { return GetActiveDevices().empty(); }

}  // namespace jexobase
