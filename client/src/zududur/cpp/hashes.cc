#include "zududur/cpp/hashes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <gsl/narrow>

#include "zududur/cpp/library_init.h"

namespace jexobase::jexobox::sha256 {

namespace {

// OpenSSL treats a null pointer differently from an empty buffer in a few
// places; empty inputs are always handed over as this valid pointer.
const unsigned char kEmpty[1] = {0};

const unsigned char* DataOrEmpty(gsl::span<const uint8_t> bytes) {
  return bytes.empty() ? kEmpty : bytes.data();
}

gsl::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Concrete hasher: one OpenSSL SHA-256 context and the finalised flag.
class sha256_hasher_impl final : public SHA256Hasher {
 public:
  sha256_hasher_impl() {
    init::init_libcrypto_once();
    if (SHA256_Init(&ctx_) != 1) throw CryptoException(ZududurError::OPENSSL_SETUP_FAILED);
  }
  ~sha256_hasher_impl() override { OPENSSL_cleanse(&ctx_, sizeof(ctx_)); }

  void Write(const gsl::span<const uint8_t>& bytes) override {
    RequireOpen();
    Update(bytes.data(), bytes.size());
  }
  void Write(const std::string& bytes) override {
    RequireOpen();
    Update(bytes.data(), bytes.size());
  }
  void Write(const gsl::span<const gsl::span<const uint8_t>>& parts) override {
    RequireOpen();
    for (const auto& part : parts) Update(part.data(), part.size());
  }
  void Write(unsigned long value) override {
    RequireOpen();
    uint8_t buf[8];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    Update(buf, sizeof(buf));
  }
  void Write(unsigned int value) override {
    RequireOpen();
    uint8_t buf[4];
    for (int i = 0; i < 4; ++i) buf[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    Update(buf, sizeof(buf));
  }
  std::array<uint8_t, 32> Finalize() override {
    RequireOpen();
    finalized_ = true;
    std::array<uint8_t, 32> digest{};
    if (SHA256_Final(digest.data(), &ctx_) != 1) {
      throw CryptoException(ZududurError::OPENSSL_SETUP_FAILED);
    }
    return digest;
  }

 private:
  void RequireOpen() const {
    if (finalized_) throw CryptoException(ZududurError::INVALID_ARGUMENT);
  }
  void Update(const void* data, size_t n) {
    if (n == 0) return;
    if (SHA256_Update(&ctx_, data, n) != 1) {
      throw CryptoException(ZududurError::OPENSSL_SETUP_FAILED);
    }
  }

  SHA256_CTX ctx_;
  bool finalized_ = false;
};

namespace internal_zududur_only {

// The context functions rather than SHA256(), which looks the digest up
// anew at every call: hashes are taken per recipient in a rekey pass.
std::array<uint8_t, 32> sha256(gsl::span<const uint8_t> bytes) {
  init::init_libcrypto_once();
  SHA256_CTX ctx;
  std::array<uint8_t, 32> digest{};
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, DataOrEmpty(bytes), bytes.size()) != 1 ||
      SHA256_Final(digest.data(), &ctx) != 1) {
    OPENSSL_cleanse(&ctx, sizeof(ctx));
    throw CryptoException(ZududurError::OPENSSL_SETUP_FAILED);
  }
  OPENSSL_cleanse(&ctx, sizeof(ctx));
  return digest;
}

std::array<uint8_t, 32> hmac_sha256(gsl::span<const uint8_t> key,
                                    gsl::span<const uint8_t> message) {
  init::init_libcrypto_once();
  const int key_len = gsl::narrow<int>(key.size());
  std::array<uint8_t, 32> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), DataOrEmpty(key), key_len, DataOrEmpty(message), message.size(),
           mac.data(), &mac_len) == nullptr ||
      mac_len != mac.size()) {
    OPENSSL_cleanse(mac.data(), mac.size());
    throw CryptoException(ZududurError::HMAC_FAILED);
  }
  return mac;
}

}  // namespace internal_zududur_only

std::array<uint8_t, 32> sha256(gsl::span<const uint8_t> bytes) {
  return internal_zududur_only::sha256(bytes);
}

std::array<uint8_t, 32> sha256(const std::vector<uint8_t>& bytes) {
  return internal_zududur_only::sha256(bytes);
}

std::array<uint8_t, 32> sha256(const std::string& bytes) {
  return internal_zududur_only::sha256(AsBytes(bytes));
}

std::array<uint8_t, 32> hmac_sha256(gsl::span<const uint8_t> key,
                                    gsl::span<const uint8_t> message) {
  return internal_zududur_only::hmac_sha256(key, message);
}

std::array<uint8_t, 32> hmac_sha256(const std::vector<uint8_t>& key,
                                    const std::vector<uint8_t>& message) {
  return internal_zududur_only::hmac_sha256(key, message);
}

std::array<uint8_t, 32> hmac_sha256(const std::vector<uint8_t>& key, const std::string& message) {
  return internal_zududur_only::hmac_sha256(key, AsBytes(message));
}

std::unique_ptr<SHA256Hasher> SHA256Hasher::New() { return std::make_unique<sha256_hasher_impl>(); }

}  // namespace jexobase::jexobox::sha256
