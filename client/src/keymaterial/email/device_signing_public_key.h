#pragma once

#include <cstdint>

#include "api/jb_device_id.h"
#include "api/key_validity.h"
#include "email_crypto/email_crypto.pb.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::jxmail {

// One Ed25519 signing key of one device of an entity: the device's current
// key or one it used before a rotation.
class DeviceSigningPublicKey {
 public:
  DeviceSigningPublicKey(const JBDeviceID& id, const uint32_t& generation,
                         const jexobox::signing::PublicKey& key, KeyValidity validity);

  const JBDeviceID& get_jb_device_id() const { return device_id_; }
  uint32_t get_device_generation() const { return device_generation_; }
  const jexobox::signing::PublicKey& get_public_key() const { return public_key_; }
  KeyValidity get_validity() const { return validity_; }

  // {DEVICE, device generation} and the device id as stored.
  email_crypto::SigningKID get_kid() const;
  bool equals(const email_crypto::SigningKID& kid) const;

 private:
  JBDeviceID device_id_;
  uint32_t device_generation_;
  jexobox::signing::PublicKey public_key_;
  KeyValidity validity_;
};

}  // namespace jexobase::jxmail
