#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/i_jexo_phone_crypto.h"
#include "meeting/aesivtracker.h"
#include "zududur/cpp/aes_gcm.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::phone {

// The media encryption of one phone call under the two call keys. A packet
// is the toolkit's end-to-end AES-GCM package with a 4-byte length field and
// key generation 1, 38 bytes longer than its plaintext.
//
// Encrypt and Decrypt may run on several threads at once; IVs come from the
// object's own tracker, so no two packets share one. Init must finish
// before, and must not run during, any Encrypt or Decrypt. The media path
// neither logs nor throws; Decrypt takes no lock.
class Crypto : public IJexoPhoneCrypto {
 public:
  Crypto() = default;
  Crypto(Crypto const&) = delete;
  Crypto& operator=(Crypto const&) = delete;
  ~Crypto() override = default;

  // Both keys must be 32 bytes. A bad decrypt key leaves the new encrypt key
  // in place and the sender identity as it was.
  bool Init(std::string const& encryption_key, std::string const& decryption_key,
            std::string const& extra) override;
  bool Encrypt(unsigned char* out, std::uint64_t* out_size, unsigned char const* in,
               std::uint64_t in_size) override;
  bool Decrypt(unsigned char* out, std::uint64_t* out_size, unsigned char const* in,
               std::uint64_t in_size) override;
  bool CiphertextSizeEstimate(std::uint64_t* ciphertext_size,
                              std::uint64_t plaintext_size) override;
  bool PlaintextSizeEstimate(std::uint64_t* plaintext_size, unsigned char const* ciphertext,
                             std::uint64_t ciphertext_size) override;

 private:
  // A call key with the id under which the media threads keep its prepared
  // schedule; a new key gets a new id.
  struct CallKey {
    explicit CallKey(std::string const& bytes);

    // This thread's prepared schedule of the key.
    jexobox::encryption::symmetric::aesgcm::PreparedKey& prepared() const;

    jexobox::encryption::symmetric::SecretKey key;
    std::uint64_t id;
  };

  std::optional<CallKey> encrypt_key_;
  std::optional<CallKey> decrypt_key_;
  std::string sender_identity_;
  AESIVTracker iv_tracker_;
};

}  // namespace jexobase::phone
