#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "api/cake_aes.h"
#include "core/client_exception.h"
#include "core/internal_error.h"
#include "core/proto_bytes.h"
#include "core/protobuf_parse_exception.h"
#include "email/piece_decrypter.h"
#include "email/test_manifest_builder.h"
#include "email/test_manifest_opening.h"
#include "support/freed_memory_watch.h"
#include "support/internal_error_matchers.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"

namespace jexobase::jxmail::manifest_test {
namespace {

using testing_util::ThrowsInternalError;

const std::string kOutOfRange = "DecryptAndVerifyByIndex: Piece index out of range in manifest";
const std::string kHashMismatch =
    "DecryptAndVerifyByIndex: Piece hash from manifest doesn't match ciphertext";
const std::string kNotFound = "DecryptAndVerifyByHash: Piece with specified hash not found";

struct Piece {
  std::string key;
  std::string plaintext;
  std::string ciphertext;
};

Piece MakePiece(std::size_t size) {
  Piece piece{crypto_utils::MakeRandomByteStr(32), crypto_utils::MakeRandomByteStr(size), ""};
  cake_aes::Key key;
  std::copy(piece.key.begin(), piece.key.end(), key.begin());
  piece.ciphertext = cake_aes::encrypt(key, piece.plaintext);
  return piece;
}

std::array<uint8_t, 32> HashOf(const std::string& ciphertext) {
  return protoBytesToHash(crypto_utils::SHA256Str(ciphertext));
}

void AddEntry(email_crypto::Manifest& manifest, const std::string& key, const std::string& hash) {
  auto* entry = manifest.add_entries();
  entry->set_piece_key(key);
  entry->mutable_ciphertext_hash()->set_hash(hash);
}

PieceDecrypter DecrypterOf(email_crypto::Manifest manifest) {
  return PieceDecrypter(std::move(manifest), NormalizedJxmailAddress(kSigner),
                        NormalizedJxmailAddress(kSigner), {}, {}, {}, KeyValidity::CURRENT, false);
}

// The text cake_aes gives for `ciphertext` under `key`.
std::string CakeErrorOf(const std::string& key, const std::string& ciphertext) {
  cake_aes::Key cake_key;
  std::copy(key.begin(), key.end(), cake_key.begin());
  try {
    cake_aes::decrypt(cake_key, ciphertext);
  } catch (const cake_aes::error& e) {
    return e.what();
  }
  return "";
}

TEST(PieceDecrypterPiecesTest, PiecesDecryptByIndexAndByHashAcrossChunkBoundaries) {
  std::vector<Piece> pieces;
  email_crypto::Manifest manifest;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{CAKE_AES_CHUNK_BYTES},
                           std::size_t{2 * CAKE_AES_CHUNK_BYTES + 1}}) {
    pieces.push_back(MakePiece(size));
    AddEntry(manifest, pieces.back().key, crypto_utils::SHA256Str(pieces.back().ciphertext));
  }
  const PieceDecrypter decrypter = DecrypterOf(manifest);
  ASSERT_EQ(decrypter.Size(), pieces.size());
  const std::vector<ManifestEntry> entries = decrypter.GetManifestEntries();
  for (int32_t i = 0; i < static_cast<int32_t>(pieces.size()); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decrypter.DecryptAndVerifyByIndex(i, pieces[i].ciphertext), pieces[i].plaintext);
    EXPECT_EQ(decrypter.DecryptAndVerifyByHash(HashOf(pieces[i].ciphertext), pieces[i].ciphertext),
              pieces[i].plaintext);
    EXPECT_EQ(entries[i].piece_key, protoBytesToBytes(pieces[i].key));
    EXPECT_EQ(entries[i].ciphertext_hash, HashOf(pieces[i].ciphertext));
  }
}

TEST(PieceDecrypterPiecesTest, EachRefusedPieceFailsWithItsOwnText) {
  const Piece piece = MakePiece(100);
  const Piece other = MakePiece(100);
  email_crypto::Manifest manifest;
  AddEntry(manifest, piece.key, crypto_utils::SHA256Str(piece.ciphertext));
  // A key one byte short under a hash that matches its ciphertext.
  AddEntry(manifest, other.key.substr(1), crypto_utils::SHA256Str(other.ciphertext));
  const PieceDecrypter decrypter = DecrypterOf(manifest);
  std::string changed = piece.ciphertext;
  changed[changed.size() / 2] ^= 1;

  EXPECT_THAT([&] { decrypter.DecryptAndVerifyByIndex(-1, piece.ciphertext); },
              ThrowsInternalError<ClientException>(1, 51, kOutOfRange));
  EXPECT_THAT([&] { decrypter.DecryptAndVerifyByIndex(2, piece.ciphertext); },
              ThrowsInternalError<ClientException>(1, 51, kOutOfRange));
  EXPECT_THAT([&] { decrypter.DecryptAndVerifyByIndex(0, changed); },
              ThrowsInternalError<ClientException>(1, 51, kHashMismatch));
  EXPECT_THAT([&] { decrypter.DecryptAndVerifyByIndex(1, other.ciphertext); },
              ThrowsInternalError<ClientException>(
                  1, 51, "DecryptAndVerifyByIndex: Invalid piece key size"));
  // The hash check comes first, whatever the key.
  EXPECT_THAT([&] { decrypter.DecryptAndVerifyByIndex(1, piece.ciphertext); },
              ThrowsInternalError<ClientException>(1, 51, kHashMismatch));
  EXPECT_THAT([&] { decrypter.DecryptAndVerifyByHash(HashOf(changed), changed); },
              ThrowsInternalError<ClientException>(1, 51, kNotFound));
  // A known hash with a ciphertext that is not the one it names.
  EXPECT_THAT([&] { decrypter.DecryptAndVerifyByHash(HashOf(piece.ciphertext), changed); },
              ThrowsInternalError<ClientException>(1, 51, kHashMismatch));
}

TEST(PieceDecrypterPiecesTest, AManifestWithoutEntriesHasNoPieces) {
  const Piece piece = MakePiece(10);
  const PieceDecrypter decrypter = DecrypterOf(email_crypto::Manifest());
  EXPECT_EQ(decrypter.Size(), 0u);
  EXPECT_TRUE(decrypter.GetManifestEntries().empty());
  EXPECT_THAT([&] { decrypter.DecryptAndVerifyByIndex(0, piece.ciphertext); },
              ThrowsInternalError<ClientException>(1, 51, kOutOfRange));
  EXPECT_THAT([&] { decrypter.DecryptAndVerifyByHash(HashOf(piece.ciphertext), piece.ciphertext); },
              ThrowsInternalError<ClientException>(1, 51, kNotFound));
}

TEST(PieceDecrypterPiecesTest, OfTwoEntriesWithOneHashTheFirstKeyIsUsed) {
  const Piece piece = MakePiece(50);
  const std::string hash = crypto_utils::SHA256Str(piece.ciphertext);
  const std::string other_key = crypto_utils::MakeRandomByteStr(32);
  email_crypto::Manifest first_is_right;
  AddEntry(first_is_right, piece.key, hash);
  AddEntry(first_is_right, other_key, hash);
  EXPECT_EQ(DecrypterOf(first_is_right)
                .DecryptAndVerifyByHash(HashOf(piece.ciphertext), piece.ciphertext),
            piece.plaintext);

  email_crypto::Manifest second_is_right;
  AddEntry(second_is_right, other_key, hash);
  AddEntry(second_is_right, piece.key, hash);
  EXPECT_THROW(DecrypterOf(second_is_right)
                   .DecryptAndVerifyByHash(HashOf(piece.ciphertext), piece.ciphertext),
               cake_aes::error);
}

// The manifest may name any ciphertext: a stream that was cut or reordered
// before its hash was taken passes the hash check and must still give no
// plaintext.
TEST(PieceDecrypterPiecesTest, AStreamThatDoesNotAuthenticateFailsInCakeAes) {
  const Piece piece = MakePiece(2 * CAKE_AES_CHUNK_BYTES + 100);
  const std::size_t first_chunk_end = CAKE_AES_PREFIX_BYTES + CAKE_AES_SEALED_CHUNK_BYTES;
  std::string reordered = piece.ciphertext;
  std::swap_ranges(reordered.begin() + CAKE_AES_PREFIX_BYTES, reordered.begin() + first_chunk_end,
                   reordered.begin() + first_chunk_end);
  const std::vector<std::pair<std::string, std::string>> streams{
      {"cut at a chunk boundary", piece.ciphertext.substr(0, first_chunk_end)},
      {"cut inside a chunk", piece.ciphertext.substr(0, first_chunk_end + 100)},
      {"cut inside the prefix", piece.ciphertext.substr(0, CAKE_AES_PREFIX_BYTES - 1)},
      {"chunks reordered", reordered},
  };
  for (const auto& [name, stream] : streams) {
    SCOPED_TRACE(name);
    email_crypto::Manifest manifest;
    AddEntry(manifest, piece.key, crypto_utils::SHA256Str(stream));
    const PieceDecrypter decrypter = DecrypterOf(manifest);
    const std::string expected = CakeErrorOf(piece.key, stream);
    ASSERT_FALSE(expected.empty());
    EXPECT_THAT([&] { decrypter.DecryptAndVerifyByIndex(0, stream); },
                ::testing::ThrowsMessage<cake_aes::error>(expected));
  }
}

TEST(PieceDecrypterPiecesTest, AnEntryHashOfTheWrongLengthCannotBeListed) {
  email_crypto::Manifest manifest;
  AddEntry(manifest, crypto_utils::MakeRandomByteStr(32), crypto_utils::MakeRandomByteStr(31));
  const PieceDecrypter decrypter = DecrypterOf(manifest);
  EXPECT_THAT([&] { decrypter.GetManifestEntries(); },
              ThrowsInternalError<InternalError>(
                  1, 60, "protoBytesToHash: unexpected input length 31 expected: 32"));
}

// The pieces of a manifest opened for its reader decrypt through it.
TEST(PieceDecrypterPiecesTest, AnOpenedManifestDecryptsItsPieces) {
  const Piece piece = MakePiece(3000);
  ManifestEntry entry;
  entry.piece_key = protoBytesToBytes(piece.key);
  entry.ciphertext_hash = HashOf(piece.ciphertext);
  const testing::SimulatedEmailUsers readers = Readers();
  TestManifestBuilder builder;
  builder.Recipients({OpenableBy(readers.Public(kReader))}).Entries({entry});
  const auto decrypter = Open(builder, builder.Build(), readers.WithSecrets(kReader));
  EXPECT_EQ(decrypter->DecryptAndVerifyByIndex(0, piece.ciphertext), piece.plaintext);
}

TEST(PieceDecrypterPiecesTest, PieceKeysAreWipedWhenTheDecrypterGoes) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  const Piece piece = MakePiece(10);
  ManifestEntry entry;
  entry.piece_key = protoBytesToBytes(piece.key);
  entry.ciphertext_hash = HashOf(piece.ciphertext);
  const testing::SimulatedEmailUsers readers = Readers();
  const EmailEntityWithSecrets bob = readers.WithSecrets(kReader);
  TestManifestBuilder builder;
  builder.Recipients({OpenableBy(readers.Public(kReader))}).Entries({entry});
  const std::string transport = builder.Build().SerializeAsString();

  // Kept alive past the watch's end, so that freeing it does not count.
  const std::vector<std::vector<uint8_t>> patterns{entry.piece_key};
  testing_util::FreedMemoryWatch watch(patterns);
  {
    const auto decrypter = CreatePieceDecrypter(
        transport, builder.SenderAddress(), builder.Users().Entities(kSigner), builder.Signer(),
        bob, builder.Header(), DecryptOptions{MailboxType::INCOMING});
    EXPECT_EQ(decrypter->DecryptAndVerifyByIndex(0, piece.ciphertext), piece.plaintext);
  }
  EXPECT_EQ(watch.Hits(), 0);
}

TEST(PieceDecrypterPiecesTest, AManifestThatFailsToParsePartwayLeavesNoPieceKey) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  ManifestEntry entry;
  entry.piece_key = crypto_utils::MakeRandomBytes(32);
  const testing::SimulatedEmailUsers readers = Readers();
  const EmailEntityWithSecrets bob = readers.WithSecrets(kReader);
  TestManifestBuilder builder;
  // After the entries, a field that claims more bytes than follow.
  builder.Recipients({OpenableBy(readers.Public(kReader))})
      .Entries({entry})
      .TrailingManifestBytes(std::string("\x0a\x7f", 2));
  const std::string transport = builder.Build().SerializeAsString();

  const std::vector<std::vector<uint8_t>> patterns{entry.piece_key};
  testing_util::FreedMemoryWatch watch(patterns);
  EXPECT_THROW(CreatePieceDecrypter(transport, builder.SenderAddress(),
                                    builder.Users().Entities(kSigner), builder.Signer(), bob,
                                    builder.Header(), DecryptOptions{MailboxType::INCOMING}),
               ProtobufParseException);
  EXPECT_EQ(watch.Hits(), 0);
}

}  // namespace
}  // namespace jexobase::jxmail::manifest_test
