#include "zududur/cpp/hkdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gsl/narrow>

#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/library_init.h"
#include "zududur/cpp/openssl_ptr.h"

namespace jexobase::jexobox::encryption::symmetric::lowlevel {

namespace {

// OpenSSL reads a null key as "keep the previous key"; empty inputs are
// always handed over as this valid pointer instead.
const unsigned char kEmpty[1] = {0};

const unsigned char* DataOrEmpty(gsl::span<const uint8_t> bytes) {
  return bytes.empty() ? kEmpty : bytes.data();
}

// Wipes the pseudo-random key on every way out.
struct Prk {
  std::array<uint8_t, 32> bytes{};
  ~Prk() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void Check(int ok) {
  if (ok != 1) throw CryptoException(ZududurError::HMAC_FAILED);
}

// SHA-256 fetched once and kept for the process: handed EVP_sha256(),
// OpenSSL looks the digest up anew at every HMAC_Init_ex, and a rekey pass
// derives a key per recipient.
const EVP_MD* sha256Digest() {
  static const EVP_MD* const fetched = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md != nullptr ? md : EVP_sha256();
  }();
  return fetched;
}

}  // namespace

std::array<uint8_t, 32> hkdf_hmac_sha256(gsl::span<const uint8_t> ikm,
                                         gsl::span<const uint8_t> salt,
                                         gsl::span<const uint8_t> info) {
  const int salt_len = gsl::narrow<int>(salt.size());
  init::init_libcrypto_once();
  const EVP_MD* const sha256 = sha256Digest();
  util::HMAC_CTX_Ptr ctx(HMAC_CTX_new());
  if (!ctx) throw CryptoException(ZududurError::HMAC_FAILED);

  // Extract: PRK = HMAC(salt, IKM).
  Prk prk;
  unsigned int len = 0;
  Check(HMAC_Init_ex(ctx.get(), DataOrEmpty(salt), salt_len, sha256, nullptr));
  Check(HMAC_Update(ctx.get(), DataOrEmpty(ikm), ikm.size()));
  Check(HMAC_Final(ctx.get(), prk.bytes.data(), &len));
  if (len != prk.bytes.size()) throw CryptoException(ZududurError::HMAC_FAILED);

  // Expand, one block: T(1) = HMAC(PRK, info || 0x01).
  static const unsigned char kCounter = 0x01;
  std::array<uint8_t, 32> out{};
  Check(HMAC_CTX_reset(ctx.get()));
  Check(HMAC_Init_ex(ctx.get(), prk.bytes.data(), static_cast<int>(prk.bytes.size()), sha256,
                     nullptr));
  Check(HMAC_Update(ctx.get(), DataOrEmpty(info), info.size()));
  Check(HMAC_Update(ctx.get(), &kCounter, 1));
  len = 0;
  if (HMAC_Final(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    throw CryptoException(ZududurError::HMAC_FAILED);
  }
  return out;
}

}  // namespace jexobase::jexobox::encryption::symmetric::lowlevel
