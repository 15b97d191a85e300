#include "zududur/cpp/cake/whole_string.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "api/cake_aes.h"

namespace cake_aes {
namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
template <std::size_t N>
const uint8_t* bytes(const std::array<char, N>& a) {
  return reinterpret_cast<const uint8_t*>(a.data());
}

}  // namespace

Key generate_key() {
  Key key{};
  if (cake_aes_generate_key(reinterpret_cast<uint8_t*>(key.data())) != 0) {
    OPENSSL_cleanse(key.data(), key.size());
    throw error("key generation failed");
  }
  return key;
}

std::string encrypt_with_nonce_for_testing(const Key& key, const Nonce& nonce,
                                           const std::string& plaintext) {
  uint64_t len = 0;
  if (cake_aes_ciphertext_len(plaintext.size(), &len) != 0 || len > std::string().max_size()) {
    throw error("overflow");
  }
  std::string out(static_cast<std::size_t>(len), '\0');
  if (cake_aes_encrypt_with_nonce(bytes(key), bytes(nonce), bytes(plaintext), plaintext.size(),
                                  bytes(out)) != 0) {
    throw error("encryption failed");
  }
  return out;
}

std::string encrypt(const Key& key, const std::string& plaintext) {
  Nonce nonce{};
  if (cake_aes_generate_random_nonce(reinterpret_cast<uint8_t*>(nonce.data())) != 0) {
    throw error("random nonce generation failed");
  }
  return encrypt_with_nonce_for_testing(key, nonce, plaintext);
}

std::string decrypt(const Key& key, const std::string& ciphertext) {
  uint64_t len = 0;
  if (cake_aes_plaintext_len(ciphertext.size(), &len) != 0) {
    throw error("invalid ciphertext length");
  }
  std::string out(static_cast<std::size_t>(len), '\0');
  // cake_aes_decrypt clears `out` itself when it fails.
  if (cake_aes_decrypt(bytes(key), bytes(ciphertext), ciphertext.size(), bytes(out)) != 0) {
    throw error("Decryption failed.");
  }
  return out;
}

}  // namespace cake_aes
