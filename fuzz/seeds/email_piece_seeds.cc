// The piece fuzzer's seeds: real piece streams under the fuzzer's fixed key,
// each behind the choice byte that makes the entry name the stream's own
// hash, so that every seed reaches decryption.

#include <algorithm>
#include <cstddef>
#include <string>

#include "fuzz_seeds.h"
#include "zududur/cpp/cake/whole_string.h"

namespace jexobase::fuzz_seeds {

Seeds EmailPieceSeeds() {
  // The fuzzer's key and choice bytes.
  const std::string fuzz_key = "EMAIL PIECE FUZZ KEY 0123456789?";
  constexpr char kOwnHash = 0x00;
  constexpr char kFlippedHash = 0x02;
  constexpr char kShortKey = static_cast<char>(0x80);
  cake_aes::Key key;
  std::copy(fuzz_key.begin(), fuzz_key.end(), key.begin());
  cake_aes::Nonce nonce;
  nonce.fill(0x24);
  const auto stream = [&](std::size_t size) {
    std::string plaintext(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>(i * 7 + 3);
    return cake_aes::encrypt_with_nonce_for_testing(key, nonce, plaintext);
  };
  const std::string one_chunk = stream(1000);
  Seeds seeds;
  seeds["empty"] = kOwnHash + stream(0);
  seeds["one_chunk"] = kOwnHash + one_chunk;
  seeds["full_chunk"] = kOwnHash + stream(16384);
  seeds["across_chunks"] = kOwnHash + stream(20000);
  seeds["flipped_hash"] = kFlippedHash + one_chunk;
  seeds["short_key"] = kShortKey + one_chunk;
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
