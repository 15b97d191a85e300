#include "zududur/cpp/x25519.h"

#include <sodium.h>

#include <algorithm>

#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/library_init.h"
#include "zududur/cpp/random_bytes.h"
#include "zududur/cpp/size_checks.h"

namespace jexobase::jexobox::encryption::asymmetric {

namespace {

KeyPair ToKeyPair(const AsymmetricEncryptionKeypair& in) {
  KeyPair out{};
  std::copy(in.begin(), in.end(), out.begin());
  return out;
}

}  // namespace

AsymmetricEncryptionKeypair zududur_generate_asymmetric_encryption_keypair() {
  init::require_sodium_init();
  symmetric::SecretKey seed{};
  random::random_bytes(seed.data(), seed.size());
  return zududur_generate_asymmetric_encryption_keypair_from_seed(seed);
}

AsymmetricEncryptionKeypair zududur_generate_asymmetric_encryption_keypair_from_seed(
    const std::array<uint8_t, 32>& seed) {
  init::require_sodium_init();
  AsymmetricEncryptionKeypair kp{};
  kp[0] = kKeyVersion;
  kp[1] = kX25519PrivateKeyType;
  kp[34] = kKeyVersion;
  kp[35] = kX25519PublicKeyType;
  if (crypto_box_seed_keypair(kp.data() + 36, kp.data() + 2, seed.data()) != 0) {
    throw CryptoException(ZududurError::KEY_GENERATION_FAILED);
  }
  return kp;
}

symmetric::SecretKey zududur_shared_secret(const AsymmetricEncryptionKeypair& kp,
                                           const std::array<uint8_t, 34>& peer) {
  init::require_sodium_init();
  const gsl::span<const uint8_t> sk = util::parse_vtk<32>(kKeyVersion, kX25519PrivateKeyType,
                                                          gsl::span<const uint8_t>(kp.data(), 34));
  const gsl::span<const uint8_t> pk = util::parse_vtk<32>(kKeyVersion, kX25519PublicKeyType, peer);
  symmetric::SecretKey shared{};
  if (crypto_box_beforenm(shared.data(), pk.data(), sk.data()) != 0) {
    throw CryptoException(ZududurError::SHARED_SECRET_FAILED);
  }
  return shared;
}

PublicKey derive_public_key(const KeyPair& kp) {
  init::require_sodium_init();
  PublicKey pk{};
  pk[0] = kKeyVersion;
  pk[1] = kX25519PublicKeyType;
  if (crypto_scalarmult_base(pk.data() + 2, kp.data() + 2) != 0) {
    throw CryptoException(ZududurError::KEY_GENERATION_FAILED);
  }
  return pk;
}

KeyPair generate_keypair() { return ToKeyPair(zududur_generate_asymmetric_encryption_keypair()); }

KeyPair generate_keypair_from_seed(const symmetric::SecretKey& seed) {
  return ToKeyPair(zududur_generate_asymmetric_encryption_keypair_from_seed(seed));
}

symmetric::SecretKey shared_secret(const KeyPair& kp, const PublicKey& peer) {
  AsymmetricEncryptionKeypair pair{};
  std::copy(kp.begin(), kp.end(), pair.begin());
  return zududur_shared_secret(pair, peer);
}

}  // namespace jexobase::jexobox::encryption::asymmetric
