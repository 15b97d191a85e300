// A received e-mail piece as it arrives from outside, opened by the step
// every reader of pieces shares: the hash check against the manifest's
// entry, the key check, then whole-stream decryption under a fixed key. It
// must return plaintext only when cake_aes decryption alone accepts the same
// bytes, and then exactly that plaintext; a failed check must decrypt
// nothing. A cake_aes::error is the expected refusal of a stream; a crash,
// a sanitizer report or any other exception is a finding.
//
// The first input byte chooses the manifest entry, the rest is the
// ciphertext. Most choices name the ciphertext's own SHA-256 so that
// decryption is reached:
//   bits 0-1  0, 1: the own hash; 2: the own hash with one bit of its first
//             four bytes flipped (bits 2-6 pick which); 3: the own hash cut
//             to 31 bytes
//   bit 7     a 31-byte piece key instead of the 32-byte one
// The seeds in fuzz/corpus/email_piece/ are streams under kKey
// (EmailPieceSeeds in fuzz/seeds/).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "email/piece_opening.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"

namespace {

using jexobase::jxmail::PieceOpeningFailure;

// The 32 key bytes; the terminating zero is not part of the key.
constexpr char kKey[] = "EMAIL PIECE FUZZ KEY 0123456789?";
constexpr std::size_t kKeySize = sizeof kKey - 1;

[[noreturn]] void mismatch() { __builtin_trap(); }

std::optional<std::string> decrypt_alone(const std::string& ciphertext) {
  cake_aes::Key key;
  std::copy(kKey, kKey + kKeySize, key.begin());
  try {
    return cake_aes::decrypt(key, ciphertext);
  } catch (const cake_aes::error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const std::string ciphertext(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string own_hash = jexobase::crypto_utils::SHA256Str(ciphertext);
  std::vector<uint8_t> hash(own_hash.begin(), own_hash.end());
  switch (choice & 3) {
    case 2:
      hash[(choice >> 5) & 3] ^= static_cast<uint8_t>(1u << ((choice >> 2) & 7));
      break;
    case 3:
      hash.pop_back();
      break;
    default:
      break;
  }
  const bool hash_matches = (choice & 3) < 2;
  const bool key_fits = (choice & 0x80) == 0;
  const std::vector<uint8_t> key(kKey, kKey + kKeySize - (key_fits ? 0 : 1));

  std::optional<std::variant<std::string, PieceOpeningFailure>> opened;
  try {
    opened = jexobase::jxmail::open_piece(hash, key, ciphertext);
  } catch (const cake_aes::error&) {
  }

  // The hash is checked before anything else, then the key.
  if (!hash_matches || !key_fits) {
    const PieceOpeningFailure expected =
        hash_matches ? PieceOpeningFailure::INVALID_KEY_SIZE : PieceOpeningFailure::HASH_MISMATCH;
    if (!opened || !std::holds_alternative<PieceOpeningFailure>(*opened) ||
        std::get<PieceOpeningFailure>(*opened) != expected) {
      mismatch();
    }
    return 0;
  }
  const std::optional<std::string> reference = decrypt_alone(ciphertext);
  const std::string* plaintext = opened ? std::get_if<std::string>(&*opened) : nullptr;
  if (opened && plaintext == nullptr) mismatch();
  if (reference.has_value() != (plaintext != nullptr)) mismatch();
  if (plaintext != nullptr && *plaintext != *reference) mismatch();
  return 0;
}
