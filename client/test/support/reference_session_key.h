#pragma once

// The per-sender media key and packet cipher worked out with OpenSSL alone,
// independently of the library's derivation and packaging code, for tests
// that check what the library produces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jexobase::testing {

// The canonical CBOR map of a SessionKeyWOOF record, by the reference WOOF
// encoder: fields 1 to 3 as byte strings and 4 as a number, each only when
// not empty or zero.
std::vector<uint8_t> SessionKeyWoofEncoding(const std::string& meeting_id,
                                            const std::string& meeting_uuid,
                                            const std::vector<uint8_t>& sender, uint32_t selector);

// HKDF-SHA-256 (RFC 5869, OpenSSL's EVP_PKEY HKDF), 32 bytes of output.
std::array<uint8_t, 32> ReferenceHkdfSha256(const uint8_t* key, size_t key_len,
                                            const std::array<uint8_t, 32>& salt,
                                            const std::string& info);

// HKDF-SHA-256 (RFC 5869, OpenSSL's EVP_PKEY HKDF) of the meeting key,
// salted with SHA-256 of SessionKeyWoofEncoding, info
// "Jexobase-1-ClientOnly-KDF-KeySessionKey", 32 bytes.
std::array<uint8_t, 32> ReferenceSessionKey(const std::vector<uint8_t>& meeting_key,
                                            const std::string& meeting_id,
                                            const std::string& meeting_uuid,
                                            const std::vector<uint8_t>& sender, uint32_t selector);

// Raw EVP AES-256-GCM decryption with a 12-byte IV; false when the tag does
// not verify.
bool ReferenceAesGcmOpen(const std::array<uint8_t, 32>& key, const uint8_t* iv,
                         const std::vector<uint8_t>& aad, const std::vector<uint8_t>& ciphertext,
                         const uint8_t* tag, std::vector<uint8_t>& plaintext);

}  // namespace jexobase::testing
