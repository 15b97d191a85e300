#pragma once

#include "client/sigchains.pb.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

// Whether `key` is the one the chain's device entry names: both of its
// public halves, as a key parsed from unchecked bytes may match in one only.
bool IsKeyOfDevice(const DeviceKey& key, const client::UserSigchainDeviceEntry& device);

}  // namespace jexobase
