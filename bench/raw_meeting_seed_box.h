#pragma once

// The baseline of the seed-boxing benchmarks: one meeting-seed box made
// straight from libsodium and OpenSSL, crypto_box_beforenm of the two keys,
// HKDF-SHA-256 of the result and XChaCha20-Poly1305 (IETF) with the tag and
// nonce in front, as the wire format fixes it.

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace raw_meeting_seed_box {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// A recipient's raw X25519 key pair.
struct RawPair {
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 32> secret_key{};
};

inline RawPair NewPair() {
  Check(sodium_init() >= 0);
  RawPair pair;
  crypto_box_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

// Seals `plaintext` for `peer_public` into `box` (40 bytes longer).
inline void Seal(const std::array<uint8_t, 32>& own_secret,
                 const std::array<uint8_t, 32>& peer_public, const std::string& derive_label,
                 const std::array<uint8_t, 64>& ad, const std::vector<uint8_t>& plaintext,
                 std::vector<uint8_t>& box) {
  std::array<uint8_t, 32> shared{};
  Check(crypto_box_beforenm(shared.data(), peer_public.data(), own_secret.data()) == 0);
  const std::array<uint8_t, 32> salt{};
  std::array<uint8_t, 32> key{};
  size_t key_len = key.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Check(ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_key(ctx, shared.data(), static_cast<int>(shared.size())) == 1 &&
        EVP_PKEY_CTX_add1_hkdf_info(ctx,
                                    reinterpret_cast<const unsigned char*>(derive_label.data()),
                                    static_cast<int>(derive_label.size())) == 1 &&
        EVP_PKEY_derive(ctx, key.data(), &key_len) == 1);
  EVP_PKEY_CTX_free(ctx);
  box.resize(plaintext.size() + 40);
  randombytes_buf(box.data() + 16, 24);
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      box.data() + 40, box.data(), nullptr, plaintext.data(), plaintext.size(), ad.data(),
      ad.size(), nullptr, box.data() + 16, key.data());
}

// SHA-256 of the box label followed by the meeting binding.
inline std::array<uint8_t, 64> AssociatedData(const std::string& label,
                                              const std::array<uint8_t, 32>& meta_hash) {
  std::array<uint8_t, 64> ad{};
  SHA256(reinterpret_cast<const uint8_t*>(label.data()), label.size(), ad.data());
  for (size_t i = 0; i < meta_hash.size(); ++i) ad[32 + i] = meta_hash[i];
  return ad;
}

}  // namespace raw_meeting_seed_box
