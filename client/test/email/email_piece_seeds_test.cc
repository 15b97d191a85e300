// Writes the seeds of the piece fuzzer (fuzz/corpus/email_piece/) when
// JEXO_EMAIL_PIECE_FUZZ_SEEDS names a directory: real piece streams under
// the fuzzer's fixed key, each behind the choice byte that makes the entry
// name the stream's own hash, so that every seed reaches decryption.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "zududur/cpp/cake/whole_string.h"

namespace jexobase::jxmail {
namespace {

// The fuzzer's key.
const std::string kKey = "EMAIL PIECE FUZZ KEY 0123456789?";
constexpr char kOwnHash = 0x00;
constexpr char kFlippedHash = 0x02;
constexpr char kShortKey = static_cast<char>(0x80);

TEST(EmailPieceSeeds, WriteFuzzSeeds) {
  const char* dir = std::getenv("JEXO_EMAIL_PIECE_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "set JEXO_EMAIL_PIECE_FUZZ_SEEDS to write the seeds";
  cake_aes::Key key;
  std::copy(kKey.begin(), kKey.end(), key.begin());
  cake_aes::Nonce nonce;
  nonce.fill(0x24);
  const auto stream = [&](std::size_t size) {
    std::string plaintext(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>(i * 7 + 3);
    return cake_aes::encrypt_with_nonce_for_testing(key, nonce, plaintext);
  };
  const std::string one_chunk = stream(1000);
  std::map<std::string, std::string> seeds;
  seeds["empty"] = kOwnHash + stream(0);
  seeds["one_chunk"] = kOwnHash + one_chunk;
  seeds["full_chunk"] = kOwnHash + stream(16384);
  seeds["across_chunks"] = kOwnHash + stream(20000);
  seeds["flipped_hash"] = kFlippedHash + one_chunk;
  seeds["short_key"] = kShortKey + one_chunk;
  for (const auto& [name, bytes] : seeds) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << bytes;
  }
}

}  // namespace
}  // namespace jexobase::jxmail
