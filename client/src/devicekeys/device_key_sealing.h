#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/labeling_logger.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

// A device key as the host's secret store keeps it: its serialisation sealed
// under a key derived from the key-wrapping key (KWK) that the key server
// holds for the device, so that the stored value is useless without the
// server's answer.
std::vector<uint8_t> SealDeviceKey(const SecretKeySeedBase& kwk, const DeviceKey& key);
// Throws jexobox::CryptoException for data sealed under another KWK or
// altered, OldDeviceKeyException for a key of the old format.
DeviceKey OpenSealedDeviceKey(const SecretKeySeedBase& kwk, const std::vector<uint8_t>& sealed);
// The same, with none for those two cases, whose reason `logger` logs under
// `func`: the caller then makes a new key.
std::optional<DeviceKey> OpenSealedDeviceKeyOrNone(const LabelingLogger& logger,
                                                   const std::shared_ptr<Context>& ctx,
                                                   const char* func, const SecretKeySeedBase& kwk,
                                                   const std::vector<uint8_t>& sealed);
// A guest's device key, stored in the clear, or none when `stored` does not
// parse, whose reason `logger` logs under `func`: the caller then makes a
// new key.
std::optional<DeviceKey> ParseStoredGuestKeyOrNone(const LabelingLogger& logger,
                                                   const std::shared_ptr<Context>& ctx,
                                                   const char* func,
                                                   const std::vector<uint8_t>& stored);

}  // namespace jexobase
