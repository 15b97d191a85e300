#include "support/reference_session_key.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "client/meeting_crypto.pb.h"
#include "support/woof_reference_encoder.h"

namespace jexobase::testing {

std::vector<uint8_t> SessionKeyWoofEncoding(const std::string& meeting_id,
                                            const std::string& meeting_uuid,
                                            const std::vector<uint8_t>& sender, uint32_t selector) {
  client::SessionKeyWOOF record;
  record.set_meeting_id(meeting_id);
  record.set_meeting_uuid(meeting_uuid);
  record.set_sender_meeting_user_id(std::string(sender.begin(), sender.end()));
  record.set_session_selector(selector);
  // Fields 1 to 3 bytes, 4 a number; the spare fields stay empty.
  static const woof_reference::Schema kSchema{
      "SessionKeyWOOF",
      {woof_reference::Bytes(1), woof_reference::Bytes(2), woof_reference::Bytes(3),
       woof_reference::Unsigned(4)}};
  const std::string encoding = woof_reference::Encode(kSchema, record.SerializeAsString());
  return std::vector<uint8_t>(encoding.begin(), encoding.end());
}

std::array<uint8_t, 32> ReferenceHkdfSha256(const uint8_t* key, size_t key_len,
                                            const std::array<uint8_t, 32>& salt,
                                            const std::string& info) {
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  const bool ok =
      ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx, key, static_cast<int>(key_len)) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) == 1 &&
      EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok || len != out.size()) throw std::runtime_error("OpenSSL HKDF failed");
  return out;
}

std::array<uint8_t, 32> ReferenceSessionKey(const std::vector<uint8_t>& meeting_key,
                                            const std::string& meeting_id,
                                            const std::string& meeting_uuid,
                                            const std::vector<uint8_t>& sender, uint32_t selector) {
  const auto encoding = SessionKeyWoofEncoding(meeting_id, meeting_uuid, sender, selector);
  std::array<uint8_t, 32> salt{};
  SHA256(encoding.data(), encoding.size(), salt.data());
  return ReferenceHkdfSha256(meeting_key.data(), meeting_key.size(), salt,
                             "Jexobase-1-ClientOnly-KDF-KeySessionKey");
}

bool ReferenceAesGcmOpen(const std::array<uint8_t, 32>& key, const uint8_t* iv,
                         const std::vector<uint8_t>& aad, const std::vector<uint8_t>& ciphertext,
                         const uint8_t* tag, std::vector<uint8_t>& plaintext) {
  plaintext.assign(ciphertext.size(), 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, plaintext.data(), &len, ciphertext.data(),
                              static_cast<int>(ciphertext.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag)) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, plaintext.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace jexobase::testing
