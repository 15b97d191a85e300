#pragma once

#include <array>
#include <cstdint>

#include "zududur/cpp/key_types.h"

// X25519 encryption key pairs and shared keys, in the typed form
// (1, 4, secret key, then 1, 3, public key).
namespace jexobase::jexobox::encryption::asymmetric {

// A new key pair from a random 32-byte seed.
AsymmetricEncryptionKeypair zududur_generate_asymmetric_encryption_keypair();

// The deterministic key pair of a seed: libsodium's crypto_box_seed_keypair,
// whose secret key is the first 32 bytes of SHA-512(seed). Code 10 on failure.
AsymmetricEncryptionKeypair zududur_generate_asymmetric_encryption_keypair_from_seed(
    const std::array<uint8_t, 32>& seed);

// The 32-byte shared key of kp's secret key and the typed peer public key:
// libsodium's crypto_box_beforenm, i.e. HSalsa20 of the X25519 product with a
// zero nonce, not the raw product. Codes 23/24 for a wrong prefix of either
// key, 21 when libsodium refuses the peer (for example a low-order point).
symmetric::SecretKey zududur_shared_secret(const AsymmetricEncryptionKeypair& kp,
                                           const std::array<uint8_t, 34>& peer);

// The public key that kp's secret key makes (libsodium's
// crypto_scalarmult_base); the public half kp holds is not read. Code 10 on
// failure.
PublicKey derive_public_key(const KeyPair& kp);

// The same three operations under the KeyPair and PublicKey names.
KeyPair generate_keypair();
KeyPair generate_keypair_from_seed(const symmetric::SecretKey& seed);
symmetric::SecretKey shared_secret(const KeyPair& kp, const PublicKey& peer);

}  // namespace jexobase::jexobox::encryption::asymmetric
