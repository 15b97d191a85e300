#include "email/test_piece.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "api/i_jxmail.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"

namespace jexobase::jxmail {

TestPiece MakeTestPiece(std::string plaintext) {
  const cake_aes::Key key = cake_aes::generate_key();
  TestPiece piece{std::move(plaintext), {}, {}};
  piece.ciphertext = cake_aes::encrypt(key, piece.plaintext);
  piece.entry.piece_key.assign(key.begin(), key.end());
  const std::string hash = crypto_utils::SHA256Str(piece.ciphertext);
  std::copy(hash.begin(), hash.end(), piece.entry.ciphertext_hash.begin());
  return piece;
}

TestPiece EncryptTestPiece(IJxmail& sender, std::string plaintext) {
  auto encrypted = sender.EncryptPiece(plaintext);
  EXPECT_TRUE(encrypted.is_result()) << encrypted.get_error().printf();
  if (!encrypted.is_result()) return {std::move(plaintext), {}, {}};
  return {std::move(plaintext), encrypted.get_result().first,
          std::move(encrypted.get_result().second)};
}

std::vector<ManifestEntry> EntriesOf(std::vector<TestPiece> const& pieces) {
  std::vector<ManifestEntry> entries;
  entries.reserve(pieces.size());
  for (TestPiece const& piece : pieces) entries.push_back(piece.entry);
  return entries;
}

}  // namespace jexobase::jxmail
