#include "support/reference_meeting_seed_box.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/protocol_constants.h"
#include "support/reference_session_key.h"

namespace jexobase::testing {

namespace {

constexpr size_t kTagBytes = 16;
constexpr size_t kNonceBytes = 24;

std::array<uint8_t, 32> BoxKey(const SharedSecret& shared) {
  return ReferenceHkdfSha256(shared.data(), shared.size(), std::array<uint8_t, 32>{},
                             CtxStrDeriveEncryptionKeyMeetingSeed);
}

std::array<uint8_t, 64> AssociatedData(const std::array<uint8_t, 32>& meta_hash) {
  const std::string& label = CtxStrEncryptionKeyMeetingSeed;
  std::array<uint8_t, 64> ad{};
  SHA256(reinterpret_cast<const uint8_t*>(label.data()), label.size(), ad.data());
  std::copy(meta_hash.begin(), meta_hash.end(), ad.begin() + 32);
  return ad;
}

}  // namespace

SharedSecret ReferenceSharedSecret(const std::array<uint8_t, 32>& secret_key,
                                   const std::array<uint8_t, 34>& public_key) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  SharedSecret shared{};
  if (crypto_box_beforenm(shared.data(), public_key.data() + 2, secret_key.data()) != 0) {
    throw std::runtime_error("crypto_box_beforenm failed");
  }
  return shared;
}

std::vector<uint8_t> ReferenceSealMeetingSeed(const SharedSecret& shared,
                                              const std::array<uint8_t, 32>& meta_hash,
                                              const std::vector<uint8_t>& plaintext) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  const auto key = BoxKey(shared);
  const auto ad = AssociatedData(meta_hash);
  std::vector<uint8_t> box(kTagBytes + kNonceBytes + plaintext.size());
  randombytes_buf(box.data() + kTagBytes, kNonceBytes);
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      box.data() + kTagBytes + kNonceBytes, box.data(), nullptr, plaintext.data(), plaintext.size(),
      ad.data(), ad.size(), nullptr, box.data() + kTagBytes, key.data());
  return box;
}

std::optional<std::vector<uint8_t>> ReferenceOpenMeetingSeed(
    const SharedSecret& shared, const std::array<uint8_t, 32>& meta_hash,
    const std::vector<uint8_t>& box) {
  if (box.size() < kTagBytes + kNonceBytes) return std::nullopt;
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  const auto key = BoxKey(shared);
  const auto ad = AssociatedData(meta_hash);
  std::vector<uint8_t> plaintext(box.size() - kTagBytes - kNonceBytes);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
          plaintext.data(), nullptr, box.data() + kTagBytes + kNonceBytes, plaintext.size(),
          box.data(), ad.data(), ad.size(), box.data() + kTagBytes, key.data()) != 0) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace jexobase::testing
