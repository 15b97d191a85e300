#include "email/piece_opening.h"

#include <algorithm>

#include "email/cake_key.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::jxmail {

std::variant<std::string, PieceOpeningFailure> open_piece(gsl::span<const uint8_t> expected_hash,
                                                          gsl::span<const uint8_t> piece_key,
                                                          const std::string& ciphertext) {
  // The hash is checked before anything else, so a piece that was changed
  // in transit is reported as such whatever the key.
  const std::string expected(expected_hash.begin(), expected_hash.end());
  if (!crypto_utils::ConstantEqual(crypto_utils::SHA256Str(ciphertext), expected)) {
    return PieceOpeningFailure::HASH_MISMATCH;
  }
  CakeKey key;
  if (piece_key.size() != key.bytes.size()) return PieceOpeningFailure::INVALID_KEY_SIZE;
  std::copy(piece_key.begin(), piece_key.end(), key.bytes.begin());
  // Whole-stream decryption: plaintext comes back only once every chunk and
  // the end of the stream have been authenticated.
  return cake_aes::decrypt(key.bytes, ciphertext);
}

}  // namespace jexobase::jxmail
