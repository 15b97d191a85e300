#include "email/piece_opening.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"

namespace jexobase::jxmail {
namespace {

std::vector<uint8_t> BytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(PieceOpeningTest, ChecksTheHashThenTheKeyThenDecrypts) {
  const cake_aes::Key key = cake_aes::generate_key();
  const std::vector<uint8_t> key_bytes(key.begin(), key.end());
  const std::string ciphertext = cake_aes::encrypt(key, "a piece");
  const std::vector<uint8_t> hash = BytesOf(crypto_utils::SHA256Str(ciphertext));
  std::vector<uint8_t> wrong_hash = hash;
  wrong_hash[0] ^= 1;
  const std::vector<uint8_t> short_key(key_bytes.begin(), key_bytes.end() - 1);
  std::vector<uint8_t> long_key = key_bytes;
  long_key.push_back(0);

  EXPECT_EQ(std::get<std::string>(open_piece(hash, key_bytes, ciphertext)), "a piece");
  struct Row {
    const char* name;
    std::vector<uint8_t> hash;
    std::vector<uint8_t> key;
    PieceOpeningFailure failure;
  };
  const std::vector<Row> rows{
      {"other hash", wrong_hash, key_bytes, PieceOpeningFailure::HASH_MISMATCH},
      {"hash cut short",
       {hash.begin(), hash.end() - 1},
       key_bytes,
       PieceOpeningFailure::HASH_MISMATCH},
      {"no hash", {}, key_bytes, PieceOpeningFailure::HASH_MISMATCH},
      {"other hash and short key", wrong_hash, short_key, PieceOpeningFailure::HASH_MISMATCH},
      {"short key", hash, short_key, PieceOpeningFailure::INVALID_KEY_SIZE},
      {"long key", hash, long_key, PieceOpeningFailure::INVALID_KEY_SIZE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto opened = open_piece(row.hash, row.key, ciphertext);
    ASSERT_TRUE(std::holds_alternative<PieceOpeningFailure>(opened));
    EXPECT_EQ(std::get<PieceOpeningFailure>(opened), row.failure);
  }
}

TEST(PieceOpeningTest, AMatchingHashOverAStreamUnderAnotherKeyGivesNoValue) {
  const std::string ciphertext = cake_aes::encrypt(cake_aes::generate_key(), "a piece");
  const cake_aes::Key other = cake_aes::generate_key();
  EXPECT_THROW(open_piece(BytesOf(crypto_utils::SHA256Str(ciphertext)),
                          std::vector<uint8_t>(other.begin(), other.end()), ciphertext),
               cake_aes::error);
}

}  // namespace
}  // namespace jexobase::jxmail
