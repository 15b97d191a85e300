#pragma once

// The meeting-seed box worked out with libsodium and OpenSSL alone,
// independently of the library's code: for tests that open what a leader
// sent, or forge what a leader would send, from the two participants'
// X25519 shared secret (crypto_box_beforenm of their keys, which is also
// their pairwise meeting key).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace jexobase::testing {

using SharedSecret = std::array<uint8_t, 32>;

// crypto_box_beforenm of a raw secret key and a typed (34-byte) public key.
SharedSecret ReferenceSharedSecret(const std::array<uint8_t, 32>& secret_key,
                                   const std::array<uint8_t, 34>& public_key);

// HKDF-SHA-256 of the shared secret, a zero salt and the derivation label,
// then XChaCha20-Poly1305 (IETF) with SHA-256(label) || meta hash as
// associated data; the box is the tag, the nonce and the ciphertext.
std::vector<uint8_t> ReferenceSealMeetingSeed(const SharedSecret& shared,
                                              const std::array<uint8_t, 32>& meta_hash,
                                              const std::vector<uint8_t>& plaintext);
// The plaintext, or nothing when the box does not open.
std::optional<std::vector<uint8_t>> ReferenceOpenMeetingSeed(
    const SharedSecret& shared, const std::array<uint8_t, 32>& meta_hash,
    const std::vector<uint8_t>& box);

}  // namespace jexobase::testing
