#pragma once

// The one step that turns a received piece ciphertext into its plaintext,
// shared by every reader of pieces: the ciphertext's SHA-256 is compared in
// constant time with the hash the manifest names before anything else, then
// the key length is checked, then the whole cake_aes stream is decrypted.
// Callers report a failed check in their own words, so the step only says
// which check failed.

#include <cstdint>
#include <gsl/span>
#include <string>
#include <variant>

namespace jexobase::jxmail {

enum class PieceOpeningFailure {
  // The ciphertext is not the one the manifest names; nothing was decrypted.
  HASH_MISMATCH,
  // The piece key is not 32 bytes; nothing was decrypted.
  INVALID_KEY_SIZE,
};

// The plaintext of `ciphertext`, or the check that failed. An expected hash
// of any length other than 32 bytes never matches. Plaintext is returned
// only once the whole stream authenticated: a cut, reordered or altered
// stream raises cake_aes::error. The copy of the key made for decryption is
// wiped before returning.
std::variant<std::string, PieceOpeningFailure> open_piece(gsl::span<const uint8_t> expected_hash,
                                                          gsl::span<const uint8_t> piece_key,
                                                          const std::string& ciphertext);

}  // namespace jexobase::jxmail
