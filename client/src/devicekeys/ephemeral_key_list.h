#pragma once

#include <optional>
#include <string>

#include "client/meeting.pb.h"

namespace jexobase {

class ISecretStore;

// A stored list of ephemeral device-key names (SavedEphemeralDeviceKeys)
// under the name `list` of the host's secret store.
// The list stored under `list`; none when the store has none to give (or
// cannot be read). A stored value that does not parse throws.
std::optional<client::SavedEphemeralDeviceKeys> LoadEphemeralKeyList(ISecretStore& store,
                                                                     const std::string& list);
void StoreEphemeralKeyList(ISecretStore& store, const std::string& list,
                           const client::SavedEphemeralDeviceKeys& keys);

}  // namespace jexobase
