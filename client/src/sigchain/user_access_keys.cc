// The current signing keys of a user's active devices.

#include <algorithm>

#include "core/client_exception.h"
#include "sigchain/user.h"
#include "zududur/cpp/size_checks.h"

namespace jexobase {

// Scans the whole device map by raw key bytes. The map keeps revoked entries too, so the active
// check is what stops a revoked device's key from matching.
bool User::IsActiveDeviceKey(const std::string& signing_kid) const {
  const auto& devices = state_->GetDevices();
  return std::any_of(devices.begin(), devices.end(), [&signing_kid](const auto& device) {
    const client::UserSigchainDeviceEntry& entry = device.second;
    return entry.active() && entry.keys().signing().key_bytes() == signing_kid;
  });
}

std::optional<jexobox::signing::PublicKey> User::GetDeviceSigningKey(const JBDeviceID& id) const {
  std::optional<user_sigchain::DeviceLookup> found;
  // Only the lookup sits inside the try: an unknown or revoked device becomes none, while the
  // length check below still throws to the caller.
  try {
    found.emplace(state_->find_device_by_id(id, user_sigchain::ShouldAllowRevoked::kRefuse));
  } catch (const ClientException&) {
    return std::nullopt;
  }
  jexobox::signing::PublicKey key;
  jexobox::util::check_length_and_copy(key, found->second.keys().signing().key_bytes(),
                                       "from_string: PublicKey k");
  return key;
}

}  // namespace jexobase
