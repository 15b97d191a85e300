#include "keymaterial/email/device_signing_key_pair.h"

#include <utility>

namespace jexobase::jxmail {

DeviceSigningKeyPair::DeviceSigningKeyPair(const JBDeviceID& id, const uint32_t& generation,
                                           SigningKeyPair&& pair, KeyValidity validity)
    : public_key_(id, generation, pair.PublicKey(), validity), keypair_(std::move(pair)) {}

}  // namespace jexobase::jxmail
