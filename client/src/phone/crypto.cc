#include "phone/crypto.h"

#include <gsl/span>

#include "core/internal_error.h"
#include "core/public_call.h"
#include "phone/prepared_call_keys.h"
#include "zududur/cpp/media_package.h"
#include "zududur/cpp/size_checks.h"

namespace jexobase::phone {

namespace {

namespace aesgcm = jexobox::encryption::symmetric::aesgcm;

// The package's length field is 4 bytes wide; its additional data is the key
// generation, always 1 for a call.
constexpr unsigned long kLengthFieldBytes = 4;
constexpr unsigned int kGeneration = 1;
// Every packet of one object belongs to one IV sequence.
constexpr std::uint32_t kIVSelector = 0;

constexpr auto kExtCodeNoEncryptKey = static_cast<InternalErrorExtendedCode>(21);
constexpr auto kExtCodeNoDecryptKey = static_cast<InternalErrorExtendedCode>(22);

// The public operations report every failure as false, never as an
// exception.
template <typename Operation>
bool succeeds(Operation&& operation) noexcept {
  try {
    operation();
    return true;
  } catch (...) {
    return false;
  }
}

// A null result pointer is refused rather than written to; the toolkit
// checks the buffers.
void requireResult(void const* result) {
  if (result == nullptr) throw InternalError(1, "null result pointer", EXT_CODE_NONE);
}

}  // namespace

Crypto::CallKey::CallKey(std::string const& bytes) : key{}, id(PreparedCallKeys::NewKeyId()) {
  jexobox::util::check_length_and_copy(key, bytes, "from_string: SecretKey k");
}

aesgcm::PreparedKey& Crypto::CallKey::prepared() const {
  return PreparedCallKeys::ForThisThread().Get(id, key);
}

bool Crypto::Init(std::string const& encryption_key, std::string const& decryption_key,
                  std::string const& extra) {
  return succeeds([&] {
    // Each key replaces the earlier one only once it has passed its check.
    encrypt_key_ = CallKey(encryption_key);
    decrypt_key_ = CallKey(decryption_key);
    sender_identity_ = extra;
  });
}

bool Crypto::Encrypt(unsigned char* out, std::uint64_t* out_size, unsigned char const* in,
                     std::uint64_t in_size) {
  const PublicCall call;
  return succeeds([&] {
    if (!encrypt_key_) throw InternalError(1, "no encrypt key available", kExtCodeNoEncryptKey);
    requireResult(out_size);
    auto const sender = gsl::span<const uint8_t>(
        reinterpret_cast<uint8_t const*>(sender_identity_.data()), sender_identity_.size());
    auto const iv = iv_tracker_.GetIV(sender, kIVSelector);
    unsigned long written = 0;
    aesgcm::encrypt_and_package_e2ee(kLengthFieldBytes, out, &written, in, in_size,
                                     encrypt_key_->prepared(), iv, kGeneration);
    *out_size = written;
  });
}

bool Crypto::Decrypt(unsigned char* out, std::uint64_t* out_size, unsigned char const* in,
                     std::uint64_t in_size) {
  const PublicCall call;
  return succeeds([&] {
    if (!decrypt_key_) throw InternalError(1, "no decrypt key available", kExtCodeNoDecryptKey);
    requireResult(out_size);
    unsigned long written = 0;
    aesgcm::decrypt_package(kLengthFieldBytes, out, &written, in, in_size,
                            decrypt_key_->prepared());
    *out_size = written;
  });
}

bool Crypto::CiphertextSizeEstimate(std::uint64_t* ciphertext_size, std::uint64_t plaintext_size) {
  const PublicCall call;
  return succeeds([&] {
    requireResult(ciphertext_size);
    *ciphertext_size = aesgcm::ciphertext_size_estimate_e2ee(kLengthFieldBytes, plaintext_size);
  });
}

bool Crypto::PlaintextSizeEstimate(std::uint64_t* plaintext_size, unsigned char const* ciphertext,
                                   std::uint64_t ciphertext_size) {
  const PublicCall call;
  return succeeds([&] {
    requireResult(plaintext_size);
    *plaintext_size =
        aesgcm::plaintext_size_estimate(kLengthFieldBytes, ciphertext, ciphertext_size);
  });
}

}  // namespace jexobase::phone
