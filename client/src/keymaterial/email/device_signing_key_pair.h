#pragma once

#include <cstdint>

#include "api/jb_device_id.h"
#include "api/key_validity.h"
#include "keymaterial/email/device_signing_public_key.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase::jxmail {

// This device's signing key with its private half, for signing mail.
class DeviceSigningKeyPair {
 public:
  DeviceSigningKeyPair(const JBDeviceID& id, const uint32_t& generation, SigningKeyPair&& pair,
                       KeyValidity validity);

  const SigningKeyPair& get_keypair() const { return keypair_; }
  // The device id, generation, public half and validity.
  DeviceSigningPublicKey to_public_key() const { return public_key_; }

 private:
  // Computed once from the pair.
  DeviceSigningPublicKey public_key_;
  SigningKeyPair keypair_;
};

}  // namespace jexobase::jxmail
