#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "client/sigchains.pb.h"
#include "core/sigchain_app_key_index.h"
#include "keymaterial/email/email_seed.h"
#include "raradiver/v1/key_boxes.pb.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

// One per-user-key generation with its secret seed and the associated data
// of the boxes that carry it. Every public key and commitment the user chain
// advertises for the generation is derived from the seed, anew on each call.
class PUK {
 public:
  // A new generation: a fresh random seed and box data of version 1.
  explicit PUK(const raradiver::v1::PerUserKeyGeneration& generation);
  // A fresh random seed under the given box data.
  explicit PUK(const raradiver::v1::PerUserKeyDeviceBoxAssociatedData& ad);
  PUK(const SecretKeySeedBase& seed, const raradiver::v1::PerUserKeyDeviceBoxAssociatedData& ad);
  // The seed must hold 32 bytes, else CryptoException code 31 naming
  // "from_string: SecretKey k"; an absent ad gives an empty one.
  explicit PUK(const client::PerUserKeyFull& full);

  // Opens a seed box sealed to `device`'s encryption key. Throws
  // ClientException 1/123 for a box version other than 1, CryptoException for
  // a sender key or seed of the wrong length and for a box that does not
  // authenticate.
  static PUK UnboxFromDevice(const raradiver::v1::UserKeyBox& box, const DeviceKey& device);
  // Seals the seed from `sender` to `receiver` (a 34-byte X25519 public key)
  // under this generation's box data; the box carries no escrow data.
  raradiver::v1::UserKeyBox BoxForDevice(
      const DeviceKey& sender, const jexobox::encryption::asymmetric::PublicKey& receiver) const;

  // Seed bytes and ad.
  client::PerUserKeyFull Serialize() const;
  // The g of ad (generation 0 when absent).
  raradiver::v1::PerUserKeyGeneration Generation() const;
  // The same seed as generation `generation`, box data of version 1.
  PUK CloneWithGen(const raradiver::v1::PerUserKeyGeneration& generation) const;

  Curve25519KeyPair X25519() const;
  jexobox::encryption::symmetric::SecretKey GetSymmetricKey() const;
  std::array<uint8_t, 32> RandomizationCommitment() const;
  // The legacy per-user e-mail seed of this generation.
  jxmail::EmailSeed GetEmailPUK() const;
  Curve25519KeyPair EmailX25519() const;
  std::array<uint8_t, 32> EmailRandomizationCommitment() const;
  SecretKeySeedBase ApplicationSeed(SigchainAppKeyIndex index) const;
  Curve25519KeyPair ApplicationX25519(SigchainAppKeyIndex index) const;
  // The four application public keys in index order.
  std::vector<jexobox::encryption::asymmetric::PublicKey> ApplicationX25519PublicKeys() const;
  // X25519 between this generation's encryption key and `peer`.
  jexobox::encryption::symmetric::SecretKey DiffieHellmanExchange(
      const jexobox::encryption::asymmetric::PublicKey& peer) const;

 private:
  raradiver::v1::PerUserKeyDeviceBoxAssociatedData ad_;
  SecretKeySeedBase seed_;
  // Derived from seed_ at construction, under the generation of ad_.
  jxmail::EmailSeed email_seed_;
};

}  // namespace jexobase
