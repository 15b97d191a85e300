#include "email/device_signing_public_key.h"

namespace jexobase::jxmail {

DeviceSigningPublicKey::DeviceSigningPublicKey(const JBDeviceID& id, const uint32_t& generation,
                                               const jexobox::signing::PublicKey& key,
                                               KeyValidity validity)
    : device_id_(id), device_generation_(generation), public_key_(key), validity_(validity) {}

}  // namespace jexobase::jxmail
