#pragma once

#include <string>

#include "api/jb_device_id.h"
#include "devicekeys/device_secret_storage.h"

namespace jexobase {

// The value both device-secret caches store: a serialised
// client.DeviceSecretStorage with the key record in field 1 and the device
// id's raw bytes in field 2, both always set. The value holds the private
// key in the clear: a caller wipes it once it is done with it.
std::string SerializeDeviceSecretCacheValue(const DeviceKey& device_key,
                                            const JBDeviceID& device_id);
// Bytes that are no client.DeviceSecretStorage throw ProtobufParseException;
// a field 1 that is no current key record throws what DeviceKey::Parse throws.
DeviceSecretStorage ParseDeviceSecretCacheValue(const std::string& value);

}  // namespace jexobase
