#include "zududur/cpp/aes_gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <gsl/narrow>
#include <stdexcept>
#include <utility>

#include "zududur/cpp/library_init.h"

namespace jexobase::jexobox::encryption::symmetric::aesgcm {

namespace {

// OpenSSL takes lengths as int: anything from 2^31 bytes on cannot be handed
// over in one call.
constexpr size_t kMaxLength = 0x80000000u;

[[noreturn]] void Fail(int32_t code) { throw CryptoException(ZududurError(code)); }

}  // namespace

PreparedKey::PreparedKey(const std::array<uint8_t, 32>& key) {
  std::copy(key.begin(), key.end(), key_.begin());
}

PreparedKey::~PreparedKey() = default;
PreparedKey::PreparedKey(PreparedKey&&) noexcept = default;
PreparedKey& PreparedKey::operator=(PreparedKey&&) noexcept = default;

EVP_CIPHER_CTX* PreparedKey::encryptionContext() {
  if (enc_) return enc_.get();
  init::init_libcrypto_once();
  util::EVP_CIPHER_CTX_Ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) Fail(ZududurError::OPENSSL_SETUP_FAILED);
  // The default GCM IV length is 12 bytes, the only length used here.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nullptr) != 1)
    Fail(ZududurError::OPENSSL_SETUP_FAILED);
  enc_ = std::move(ctx);
  if (dec_) util::wipe_bytes(key_.data(), key_.size());
  return enc_.get();
}

EVP_CIPHER_CTX* PreparedKey::decryptionContext() {
  if (dec_) return dec_.get();
  init::init_libcrypto_once();
  util::EVP_CIPHER_CTX_Ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) Fail(ZududurError::OPENSSL_SETUP_FAILED);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
    Fail(ZududurError::OPENSSL_SETUP_FAILED);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1)
    Fail(ZududurError::IV_LENGTH_FAILED);
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nullptr) != 1)
    Fail(ZududurError::OPENSSL_SETUP_FAILED);
  dec_ = std::move(ctx);
  if (enc_) util::wipe_bytes(key_.data(), key_.size());
  return dec_.get();
}

Tag PreparedKey::Encrypt(unsigned char* out, unsigned long* out_len,
                         gsl::span<const uint8_t> plaintext, gsl::span<const uint8_t> aad,
                         const InitializationVector& iv) {
  if (plaintext.size() >= kMaxLength || aad.size() >= kMaxLength)
    Fail(ZududurError::ENCRYPTION_FAILED);
  if (out_len == nullptr) throw std::invalid_argument("aesgcm encrypt: null output length");
  if (out == nullptr && !plaintext.empty())
    throw std::invalid_argument("aesgcm encrypt: null output buffer");

  EVP_CIPHER_CTX* ctx = encryptionContext();
  // A new IV restarts GCM on the kept key schedule.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1)
    Fail(ZududurError::OPENSSL_SETUP_FAILED);

  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    Fail(ZududurError::ENCRYPTION_FAILED);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) !=
        1)
      Fail(ZududurError::ENCRYPTION_FAILED);
    written = len;
  }
  // GCM writes nothing at the finish; the scratch block covers a null `out`.
  unsigned char scratch[16];
  if (EVP_EncryptFinal_ex(ctx, out != nullptr ? out + written : scratch, &len) != 1)
    Fail(ZududurError::ENCRYPTION_FAILED);
  written += len;

  // Through the control every GCM implementation answers, engines
  // included; asking for the tag as a parameter works with providers only.
  Tag tag;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    Fail(ZududurError::ENCRYPTION_FAILED);
  *out_len = gsl::narrow<unsigned long>(written);
  return tag;
}

void PreparedKey::Decrypt(unsigned char* out, unsigned long* out_len,
                          gsl::span<const uint8_t> ciphertext, gsl::span<const uint8_t> iv,
                          gsl::span<const uint8_t> aad, const unsigned char* tag) {
  if (iv.size() < 12) throw std::out_of_range("aesgcm decrypt: IV shorter than 12 bytes");
  if (tag == nullptr) throw std::invalid_argument("aesgcm decrypt: null tag");
  if (out_len == nullptr) throw std::invalid_argument("aesgcm decrypt: null output length");
  if (out == nullptr && !ciphertext.empty())
    throw std::invalid_argument("aesgcm decrypt: null output buffer");
  const int aad_len = gsl::narrow<int>(aad.size());
  const int ciphertext_len = gsl::narrow<int>(ciphertext.size());

  EVP_CIPHER_CTX* ctx = decryptionContext();
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1)
    Fail(ZududurError::OPENSSL_SETUP_FAILED);

  int len = 0;
  int written = 0;
  bool ok = aad_len == 0 || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), aad_len) == 1;
  if (ok && ciphertext_len > 0) {
    ok = EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), ciphertext_len) == 1;
    if (ok) written = len;
  }
  // The tag is only read by OpenSSL despite the non-const parameter.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(tag)) == 1;
  unsigned char scratch[16];
  ok = ok && EVP_DecryptFinal_ex(ctx, out != nullptr ? out + written : scratch, &len) == 1;
  if (!ok) {
    // GCM decrypts before it checks: leave no unauthenticated plaintext behind.
    if (out != nullptr) util::wipe_bytes(out, ciphertext.size());
    Fail(ZududurError::DECRYPTION_FAILED);
  }
  written += len;
  *out_len = gsl::narrow<unsigned long>(written);
}

namespace lowlevel {

Tag encrypt(unsigned char* out, unsigned long* out_len, gsl::span<const uint8_t> plaintext,
            gsl::span<const uint8_t> aad, const std::array<uint8_t, 32>& key,
            const std::array<uint8_t, 12>& iv) {
  PreparedKey prepared(key);
  return prepared.Encrypt(out, out_len, plaintext, aad, iv);
}

void decrypt(unsigned char* out, unsigned long* out_len, gsl::span<const uint8_t> ciphertext,
             gsl::span<const uint8_t> iv, gsl::span<const uint8_t> aad,
             const std::array<uint8_t, 32>& key, const unsigned char* tag) {
  PreparedKey prepared(key);
  prepared.Decrypt(out, out_len, ciphertext, iv, aad, tag);
}

}  // namespace lowlevel

}  // namespace jexobase::jexobox::encryption::symmetric::aesgcm
