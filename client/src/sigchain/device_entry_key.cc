#include "sigchain/device_entry_key.h"

#include <string>

namespace jexobase {

namespace {

template <typename Key>
bool sameKey(const Key& key, const raradiver::v1::KID& kid) {
  return kid.key_bytes() == std::string(key.begin(), key.end());
}

}  // namespace

bool IsKeyOfDevice(const DeviceKey& key, const client::UserSigchainDeviceEntry& device) {
  return sameKey(key.PublicSigningKey(), device.keys().signing()) &&
         sameKey(key.PublicEncryptionKey(), device.keys().encryption());
}

}  // namespace jexobase
