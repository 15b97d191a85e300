/*
 * Exercises EncryptPiece and DecryptPiece: round trips at chunk boundaries, and the order in which
 * decryption refuses bad input. The tests encrypt a real piece, then damage the ciphertext, the
 * key or the recorded hash, and compare the exact error. Together they pin the sequence: hash of
 * the ciphertext first, then key length, then authentication of the stream. The last two tests
 * cover user state, an obsolete manifest version and a library that isn't ready, which stops both
 * calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/cake_aes.h"
#include "api/manifest_version_obsolescence.h"
#include "email/jxmail.h"
#include "support/email_test_user.h"
#include "util/crypto_utils.h"

namespace jexobase::jxmail {
namespace {

std::string const kUninitialized =
    "library uninitialized: Init and InitUserPersistentAuth have not been called";
std::string const kHashMismatch = "Decryption failed, piece hash doesn't match";

// The entry the hash check accepts for `ciphertext`, under `key`.
ManifestEntry entryFor(std::string const& ciphertext, std::vector<std::uint8_t> key) {
  ManifestEntry entry;
  entry.piece_key = std::move(key);
  std::string const hash = crypto_utils::SHA256Str(ciphertext);
  // std::copy does no bounds check, so ciphertext_hash has to hold the full 32 bytes of the
  // digest.
  std::copy(hash.begin(), hash.end(), entry.ciphertext_hash.begin());
  return entry;
}

class JxmailPiecesTest : public ::testing::Test {
 protected:
  // Returns a value, so it can't use ASSERT macros; a failed encryption is recorded by EXPECT and
  // get_result() is still called afterwards.
  std::pair<ManifestEntry, std::string> encrypt(std::string const& plaintext) {
    auto result = jxmail().EncryptPiece(plaintext);
    EXPECT_TRUE(result.is_result()) << result.get_error().printf();
    return result.get_result();
  }

  // The ASSERT leaves only this helper, so a test that calls it in a loop goes on with the next
  // case.
  void expectError(ErrorOrResult<std::string> const& result, int code, std::string const& text) {
    ASSERT_FALSE(result.is_result());
    EXPECT_EQ(result.get_error().get_error_code(), code);
    EXPECT_EQ(result.get_error().get_error_msg(), text);
  }

  Jxmail& jxmail() { return user_.jxmail(); }

  testing::EmailTestUser user_;
};

TEST_F(JxmailPiecesTest, APieceRoundTripsAtChunkBoundaries) {
  // The sizes cover no data, a single byte, exactly one full chunk, one byte that spills into a
  // second chunk, and a stream of several chunks.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{CAKE_AES_CHUNK_BYTES},
                           std::size_t{CAKE_AES_CHUNK_BYTES + 1}, std::size_t{40000}}) {
    SCOPED_TRACE(size);
    std::string const plaintext = crypto_utils::MakeRandomByteStr(size);
    auto const [entry, ciphertext] = encrypt(plaintext);
    std::uint64_t stream_len = 0;
    ASSERT_EQ(cake_aes_ciphertext_len(size, &stream_len), 0);
    EXPECT_EQ(ciphertext.size(), stream_len);
    EXPECT_EQ(entry.piece_key.size(), 32u);
    // Only the hashes are compared, so the recomputed entry can have an empty key.
    EXPECT_EQ(entry.ciphertext_hash, entryFor(ciphertext, {}).ciphertext_hash);

    auto const decrypted = jxmail().DecryptPiece(entry, ciphertext);
    ASSERT_TRUE(decrypted.is_result()) << decrypted.get_error().printf();
    EXPECT_EQ(decrypted.get_result(), plaintext);
  }
}

TEST_F(JxmailPiecesTest, EveryEncryptionTakesAFreshKey) {
  auto const first = encrypt("same plaintext");
  auto const second = encrypt("same plaintext");
  // The second call gets the same plaintext, so a reused key would show here; differing
  // ciphertexts also give differing hashes.
  EXPECT_NE(first.first.piece_key, second.first.piece_key);
  EXPECT_NE(first.second, second.second);
  EXPECT_NE(first.first.ciphertext_hash, second.first.ciphertext_hash);
}

TEST_F(JxmailPiecesTest, TheHashIsCheckedBeforeTheKey) {
  auto const [entry, ciphertext] = encrypt("a piece that travels");
  std::string changed = ciphertext;
  // Flipping one bit in the middle keeps the length, so nothing but the hash can tell this
  // ciphertext from the original.
  changed[changed.size() / 2] ^= 0x01;
  ManifestEntry wrong_key = entry;
  wrong_key.piece_key[0] ^= 0x01;
  ManifestEntry short_key = entry;
  short_key.piece_key.pop_back();

  // All three entries keep the hash of the unchanged ciphertext. The wrong key and the 31-byte key
  // must still give the hash error, which shows that the key isn't looked at first.
  for (ManifestEntry const& e : {entry, wrong_key, short_key}) {
    expectError(jxmail().DecryptPiece(e, changed), 1, kHashMismatch);
  }
}

TEST_F(JxmailPiecesTest, AKeyOfAnotherLengthFailsBeforeDecryption) {
  auto const [entry, ciphertext] = encrypt("piece");
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(size);
    ManifestEntry resized = entry;
    // Size 0 empties the key, 31 drops its last byte and 33 appends 0x5a. The ciphertext and its
    // hash are untouched, so the hash check passes and the length check is reached.
    resized.piece_key.resize(size, 0x5a);
    expectError(jxmail().DecryptPiece(resized, ciphertext), 1,
                "error during DecryptPiece: from_vector: SecretKey k size is " +
                    std::to_string(size) + ", should be equal to 32");
  }
}

TEST_F(JxmailPiecesTest, AStreamThatDoesNotAuthenticateYieldsNoPlaintext) {
  // Three chunks; cut after the first full chunk and 116 bytes of the
  // second, which is then read as a final chunk of 100 bytes: the length is
  // that of a valid stream, only authentication can refuse it.
  std::string const plaintext = crypto_utils::MakeRandomByteStr(40000);
  auto const [entry, ciphertext] = encrypt(plaintext);
  std::string const truncated = ciphertext.substr(
      0, CAKE_AES_PREFIX_BYTES + CAKE_AES_SEALED_CHUNK_BYTES + 100 + CAKE_AES_TAG_BYTES);
  // The hash matches and the key keeps its 32 bytes with one bit flipped, so both earlier checks
  // pass and the failure comes from decryption itself. The truncated case likewise gets a hash
  // computed over the shortened stream.
  ManifestEntry wrong_key = entryFor(ciphertext, entry.piece_key);
  wrong_key.piece_key[31] ^= 0x80;

  struct Case {
    char const* name;
    ManifestEntry entry;
    std::string ciphertext;
  } const cases[] = {
      {"truncated", entryFor(truncated, entry.piece_key), truncated},
      {"wrong key", wrong_key, ciphertext},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(jxmail().DecryptPiece(c.entry, c.ciphertext), 1,
                "error during DecryptPiece: Decryption failed.");
  }
}

TEST_F(JxmailPiecesTest, AnObsoleteManifestVersionRefusesBothCalls) {
  // The piece is encrypted before the version is marked obsolete, because afterwards EncryptPiece
  // is refused and there would be nothing to decrypt.
  auto const [entry, ciphertext] = encrypt("piece");
  user_.context.gctx.SetManifestVersionObsolescence(ManifestVersionObsolescence::OBSOLETE);

  auto const encrypted = jxmail().EncryptPiece("piece");
  ASSERT_FALSE(encrypted.is_result());
  EXPECT_EQ(encrypted.get_error().get_error_code(), 16);
  EXPECT_EQ(encrypted.get_error().get_error_msg(),
            "internal error during EncryptPiece: CheckMinManifestVersion: Version too old for "
            "account. Update Jexo.");
  expectError(jxmail().DecryptPiece(entry, ciphertext), 16,
              "internal error during DecryptPiece: CheckMinManifestVersion: Version too old for "
              "account. Update Jexo.");
}

TEST(JxmailPiecesNotReadyTest, BothCallsAnswerThatTheLibraryIsUninitialized) {
  // The first round has a user that is only constructed, the second one on which Init has run
  // without the sign-in; both must give the same answer.
  for (bool inited : {false, true}) {
    SCOPED_TRACE(inited ? "inited only" : "created");
    testing::EmailTestUser::Options options;
    options.ready = false;
    testing::EmailTestUser user(options);
    if (inited) user.Init();
    auto const encrypted = user.jxmail().EncryptPiece("piece");
    ASSERT_FALSE(encrypted.is_result());
    EXPECT_EQ(encrypted.get_error().get_error_code(), 1);
    EXPECT_EQ(encrypted.get_error().get_error_msg(), kUninitialized);
    // The entry has no key, yet the expected error is the uninitialized one, so the state is
    // checked before the arguments.
    auto const decrypted = user.jxmail().DecryptPiece(ManifestEntry{}, "");
    ASSERT_FALSE(decrypted.is_result());
    EXPECT_EQ(decrypted.get_error().get_error_code(), 1);
    EXPECT_EQ(decrypted.get_error().get_error_msg(), kUninitialized);
  }
}

}  // namespace
}  // namespace jexobase::jxmail
