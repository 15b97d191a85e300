#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase {

// The long-term identity of one installation: an Ed25519 signing pair for the
// device's statements and an independent X25519 pair to which others box
// keys for it. A plain value: copies are independent and copying does not
// fail; the key bytes are wiped when a copy is destroyed.
class DeviceKey {
 public:
  DeviceKey(SigningKeyPair signing_pair, Curve25519KeyPair encryption_pair)
      : signing_pair_(std::move(signing_pair)), encryption_pair_(std::move(encryption_pair)) {}

  DeviceKey(const DeviceKey&) = default;
  DeviceKey& operator=(const DeviceKey&) = default;

  // Two fresh random pairs; the encryption pair is not derived from the
  // signing pair.
  static DeviceKey KeyGen();

  // Reads the stored record (a client.DeviceKey message). Unparsable bytes:
  // ProtobufParseException. A key field of the wrong length or with wrong
  // version or type bytes: CryptoException (31 for the length, 23 / 24 for
  // the version and type bytes). A record of the old form without the X25519
  // private key: OldDeviceKeyException. A private key that does not make
  // the public key beside it: CryptoException 8.
  static DeviceKey Parse(const std::vector<uint8_t>& bytes);
  // The stored record: always 176 bytes, fields 1 to 4.
  std::vector<uint8_t> Serialize() const;

  jexobox::signing::DetachedSig Sign(const std::string& context,
                                     const std::array<uint8_t, 32>& hash) const;
  // Returns when valid; throws CryptoException otherwise.
  void Verify(const std::string& context, const std::array<uint8_t, 32>& hash,
              const jexobox::signing::DetachedSig& sig) const;
  jexobox::encryption::symmetric::SecretKey DiffieHellmanExchange(
      const jexobox::encryption::asymmetric::PublicKey& peer) const;
  // HMAC-SHA256 keyed with the 34-byte typed X25519 private key over the
  // context's bytes: 32 bytes.
  std::vector<uint8_t> DeriveSymmetricKey(const std::string& context) const;

  // The 34-byte public keys (version and type bytes included).
  jexobox::signing::PublicKey PublicSigningKey() const;
  jexobox::encryption::asymmetric::PublicKey PublicEncryptionKey() const;
  std::string PublicSigningKeyHex() const;
  std::string PublicSigningKeySecurityCode() const;
  // The signing pair itself, for a holder that signs as this device (mail).
  const SigningKeyPair& SigningPair() const { return signing_pair_; }

 private:
  SigningKeyPair signing_pair_;
  Curve25519KeyPair encryption_pair_;
};

}  // namespace jexobase
