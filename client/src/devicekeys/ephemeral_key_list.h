#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
// Saves `keys` under `list`, or deletes the record once it names no key.
void SaveOrDeleteEphemeralKeyList(ISecretStore& store, const std::string& list,
                                  const client::SavedEphemeralDeviceKeys& keys);

// Deletes the listed keys `names` from the store and takes off `keys` the
// names whose delete landed, and only those: a list names every key that
// may still be stored, so that a later sweep finds one whose delete the
// store refused. Each delete is tried alone; a refusal goes to `refused`.
void ForgetListedKeys(ISecretStore& store, client::SavedEphemeralDeviceKeys& keys,
                      const std::vector<std::string>& names,
                      const std::function<void(const std::exception&)>& refused);

}  // namespace jexobase
