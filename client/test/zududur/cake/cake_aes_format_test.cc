#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "api/cake_aes.h"
#include "zududur/cake/cake_test_support.h"

namespace {

using cake_test::Bytes;
using cake_test::kChunk;
using cake_test::kPrefix;
using cake_test::kSealed;
using cake_test::pattern;
using cake_test::test_key;
using cake_test::test_nonce;

// SHA-512(key || nonce), computed with libsodium as an independent reference.
std::array<uint8_t, 64> derived(const std::array<uint8_t, 32>& key,
                                const std::array<uint8_t, 24>& nonce) {
  Bytes input(key.begin(), key.end());
  input.insert(input.end(), nonce.begin(), nonce.end());
  std::array<uint8_t, 64> d{};
  crypto_hash_sha512(d.data(), input.data(), input.size());
  return d;
}

// Reference AES-256-GCM (no additional data): ciphertext followed by tag.
Bytes gcm_seal(const uint8_t* key, const std::array<uint8_t, 12>& iv, const uint8_t* plaintext,
               size_t len) {
  Bytes out(len + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  uint8_t dummy = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, len ? out.data() : &dummy, &n, len ? plaintext : &dummy,
                              static_cast<int>(len)),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, &dummy, &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + len), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Bytes slice(const Bytes& b, size_t from, size_t len) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + len));
}

TEST(CakeAesLengths, CiphertextAndPlaintextLengths) {
  struct Case {
    uint64_t plaintext;
    uint64_t ciphertext;
  };
  // The final chunk and its tag are always present.
  const Case cases[] = {{0, 72},
                        {1, 73},
                        {16383, 16455},
                        {16384, 16472},
                        {16385, 16473},
                        {40000, 40000 + 2 * 16 + 72},
                        {3 * 16384, 49152 + 3 * 16 + 72}};
  for (const auto& c : cases) {
    uint64_t len = 0;
    ASSERT_EQ(cake_aes_ciphertext_len(c.plaintext, &len), 0) << c.plaintext;
    EXPECT_EQ(len, c.ciphertext) << c.plaintext;
    ASSERT_EQ(cake_aes_plaintext_len(c.ciphertext, &len), 0) << c.ciphertext;
    EXPECT_EQ(len, c.plaintext) << c.ciphertext;
  }
  uint64_t len = 0;
  EXPECT_EQ(cake_aes_ciphertext_len(std::numeric_limits<uint64_t>::max(), &len), -1);
  EXPECT_EQ(cake_aes_ciphertext_len(std::numeric_limits<uint64_t>::max() - 71, &len), -1);
  // No stream is shorter than 72 bytes or ends without a final chunk tag.
  for (uint64_t bad : {uint64_t{0}, uint64_t{55}, uint64_t{56}, uint64_t{71}, uint64_t{56 + 16400},
                       uint64_t{56 + 16400 + 15}, uint64_t{56 + 2 * 16400 + 3}}) {
    EXPECT_EQ(cake_aes_plaintext_len(bad, &len), -1) << bad;
  }
  EXPECT_EQ(cake_aes_ciphertext_len(1, nullptr), -1);
  EXPECT_EQ(cake_aes_plaintext_len(72, nullptr), -1);
}

TEST(CakeAesLengths, CheckedArithmeticLeavesValueOnFailure) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* op;
    uint64_t value;
    int64_t operand;
    int rc;
    uint64_t result;
  };
  const Case cases[] = {
      {"add_u", 5, 7, 0, 12},
      {"add_u", kMax - 1, 1, 0, kMax},
      {"add_u", kMax, 1, -1, kMax},
      {"sub_u", 5, 5, 0, 0},
      {"sub_u", 5, 6, -1, 5},
      {"add_i", 5, -5, 0, 0},
      {"add_i", 5, -6, -1, 5},
      {"add_i", kMax, 1, -1, kMax},
      {"add_i", uint64_t{1} << 63, kMin64, 0, 0},
      {"add_i", (uint64_t{1} << 63) - 1, kMin64, -1, (uint64_t{1} << 63) - 1},
      {"add_i", 0, kMax64, 0, static_cast<uint64_t>(kMax64)},
  };
  for (const auto& c : cases) {
    uint64_t v = c.value;
    int rc = 0;
    const std::string op = c.op;
    if (op == "add_u") rc = cake_aes_uint64_add_uint64(&v, static_cast<uint64_t>(c.operand));
    if (op == "sub_u") rc = cake_aes_uint64_sub_uint64(&v, static_cast<uint64_t>(c.operand));
    if (op == "add_i") rc = cake_aes_uint64_add_int64(&v, c.operand);
    EXPECT_EQ(rc, c.rc) << op << " " << c.value << " " << c.operand;
    EXPECT_EQ(v, c.result) << op << " " << c.value << " " << c.operand;
  }
  EXPECT_EQ(cake_aes_uint64_add_uint64(nullptr, 1), -1);
}

// The format from first principles: prefix = nonce || SHA-512(key||nonce)
// bytes 32-63; each chunk is AES-256-GCM under bytes 0-31 with the IV
// 2i+f little-endian and four zero bytes, tag after the chunk.
TEST(CakeAesFormat, MatchesIndependentConstruction) {
  const auto key = test_key();
  const auto nonce = test_nonce();
  const auto d = derived(key, nonce);
  const Bytes plain = pattern(2 * kChunk + 5);
  const Bytes stream = cake_test::encrypt_stream(plain);
  ASSERT_EQ(stream.size(), 56u + 2 * 16400 + 5 + 16);

  EXPECT_EQ(slice(stream, 0, 24), Bytes(nonce.begin(), nonce.end()));
  EXPECT_EQ(slice(stream, 24, 32), Bytes(d.begin() + 32, d.end()));

  const std::array<uint8_t, 12> iv_chunk0{};  // twelve zero bytes
  const std::array<uint8_t, 12> iv_chunk1{2};
  const std::array<uint8_t, 12> iv_final2{5};
  EXPECT_EQ(slice(stream, kPrefix, kSealed), gcm_seal(d.data(), iv_chunk0, plain.data(), kChunk));
  EXPECT_EQ(slice(stream, kPrefix + kSealed, kSealed),
            gcm_seal(d.data(), iv_chunk1, plain.data() + kChunk, kChunk));
  EXPECT_EQ(slice(stream, kPrefix + 2 * kSealed, 5 + 16),
            gcm_seal(d.data(), iv_final2, plain.data() + 2 * kChunk, 5));
}

TEST(CakeAesFormat, ChunkIvsCarryIndexAndFinality) {
  const auto key = test_key();
  const auto nonce = test_nonce();
  const auto d = derived(key, nonce);

  // A final chunk with index 0: IV 01 followed by eleven zero bytes.
  {
    const Bytes empty_stream = cake_test::encrypt_stream({});
    const std::array<uint8_t, 12> iv{1};
    EXPECT_EQ(slice(empty_stream, kPrefix, 16), gcm_seal(d.data(), iv, nullptr, 0));
  }
  // Non-final chunk 128: IV 00 01 followed by ten zero bytes.
  cake_aes_encrypt_state state;
  uint8_t prefix[56];
  ASSERT_EQ(cake_aes_encrypt_state_init_with_nonce(&state, key.data(), nonce.data(), prefix), 0);
  Bytes chunk(kChunk);
  uint8_t tag[16];
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(cake_aes_encrypt_state_encrypt_next_chunk(&state, chunk.data(), tag), 0);
  }
  const Bytes plain = pattern(kChunk);
  chunk = plain;
  ASSERT_EQ(cake_aes_encrypt_state_encrypt_next_chunk(&state, chunk.data(), tag), 0);
  EXPECT_EQ(state.position, 129u * kChunk);
  chunk.insert(chunk.end(), tag, tag + 16);
  const std::array<uint8_t, 12> iv128{0, 1};
  EXPECT_EQ(chunk, gcm_seal(d.data(), iv128, plain.data(), kChunk));
}

TEST(CakeAesFormat, AesGcmHelpersRoundTripAndRefuseBadTags) {
  const auto key = test_key();
  const std::array<uint8_t, 12> iv{9, 8, 7};
  for (size_t len : {size_t{0}, size_t{1}, size_t{100}}) {
    const Bytes plain = pattern(len);
    Bytes buf = plain;
    uint8_t tag[16];
    ASSERT_EQ(cake_aes_aesgcm_encrypt(key.data(), iv.data(), buf.data(), len, tag), 0);
    Bytes sealed = buf;
    sealed.insert(sealed.end(), tag, tag + 16);
    EXPECT_EQ(sealed, gcm_seal(key.data(), iv, plain.data(), len));
    ASSERT_EQ(cake_aes_aesgcm_decrypt(key.data(), iv.data(), buf.data(), len, tag), 0);
    EXPECT_EQ(buf, plain);

    ASSERT_EQ(cake_aes_aesgcm_encrypt(key.data(), iv.data(), buf.data(), len, tag), 0);
    tag[3] ^= 0x10;
    EXPECT_EQ(cake_aes_aesgcm_decrypt(key.data(), iv.data(), buf.data(), len, tag), -1);
    // No unauthenticated plaintext is left in the buffer.
    EXPECT_EQ(buf, Bytes(len, 0));
  }
  uint8_t tag[16];
  EXPECT_EQ(cake_aes_aesgcm_encrypt(nullptr, iv.data(), nullptr, 0, tag), -1);
  EXPECT_EQ(cake_aes_aesgcm_encrypt(key.data(), iv.data(), nullptr, 5, tag), -1);
}

TEST(CakeAesFormat, RandomKeysAndNoncesDiffer) {
  std::array<uint8_t, 32> k1{}, k2{};
  std::array<uint8_t, 24> n1{}, n2{};
  ASSERT_EQ(cake_aes_generate_key(k1.data()), 0);
  ASSERT_EQ(cake_aes_generate_key(k2.data()), 0);
  ASSERT_EQ(cake_aes_generate_random_nonce(n1.data()), 0);
  ASSERT_EQ(cake_aes_generate_random_nonce(n2.data()), 0);
  EXPECT_NE(k1, k2);
  EXPECT_NE(n1, n2);
  EXPECT_EQ(cake_aes_generate_key(nullptr), -1);

  // Two encryptions of the same plaintext use different nonces.
  const Bytes plain = pattern(10);
  Bytes a(82), b(82);
  ASSERT_EQ(cake_aes_encrypt(k1.data(), plain.data(), plain.size(), a.data()), 0);
  ASSERT_EQ(cake_aes_encrypt(k1.data(), plain.data(), plain.size(), b.data()), 0);
  EXPECT_NE(a, b);
  Bytes out(10);
  ASSERT_EQ(cake_aes_decrypt(k1.data(), a.data(), a.size(), out.data()), 0);
  EXPECT_EQ(out, plain);
}

// Round trips through every interface at the sizes around chunk boundaries.
class CakeAesRoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(CakeAesRoundTrip, WholeBufferStateWriterAndReaderAgree) {
  const size_t n = GetParam();
  const auto key = test_key();
  const auto nonce = test_nonce();
  const Bytes plain = pattern(n);
  const Bytes stream = cake_test::encrypt_stream(plain);
  uint64_t expected_len = 0;
  ASSERT_EQ(cake_aes_ciphertext_len(n, &expected_len), 0);
  ASSERT_EQ(stream.size(), expected_len);

  // Whole buffer.
  Bytes out(n);
  ASSERT_EQ(cake_aes_decrypt(key.data(), stream.data(), stream.size(), out.data()), 0);
  EXPECT_EQ(out, plain);

  // Chunk by chunk through the states gives the same bytes.
  {
    cake_aes_encrypt_state enc;
    Bytes built(kPrefix);
    ASSERT_EQ(cake_aes_encrypt_state_init_with_nonce(&enc, key.data(), nonce.data(), built.data()),
              0);
    size_t pos = 0;
    for (; n - pos >= kChunk; pos += kChunk) {
      Bytes chunk = slice(plain, pos, kChunk);
      uint8_t tag[16];
      ASSERT_EQ(cake_aes_encrypt_state_encrypt_next_chunk(&enc, chunk.data(), tag), 0);
      built.insert(built.end(), chunk.begin(), chunk.end());
      built.insert(built.end(), tag, tag + 16);
    }
    Bytes last = slice(plain, pos, n - pos);
    uint8_t tag[16];
    ASSERT_EQ(cake_aes_encrypt_state_encrypt_final_chunk(&enc, last.data(), last.size(), tag), 0);
    built.insert(built.end(), last.begin(), last.end());
    built.insert(built.end(), tag, tag + 16);
    EXPECT_EQ(built, stream);

    cake_aes_decrypt_state dec;
    ASSERT_EQ(cake_aes_decrypt_state_init(&dec, key.data(), stream.data()), 0);
    uint64_t len = 0;
    EXPECT_EQ(cake_aes_decrypt_state_authentic_plaintext_len(&dec, &len), -1);
    Bytes decrypted;
    size_t at = kPrefix;
    uint64_t offset = 0;
    for (; stream.size() - at >= kSealed; at += kSealed, offset += kChunk) {
      Bytes chunk = slice(stream, at, kChunk);
      ASSERT_EQ(cake_aes_decrypt_state_decrypt_nonfinal_chunk(&dec, offset, chunk.data(),
                                                              stream.data() + at + kChunk),
                0);
      decrypted.insert(decrypted.end(), chunk.begin(), chunk.end());
    }
    const size_t rest = stream.size() - at - 16;
    Bytes chunk = slice(stream, at, rest);
    ASSERT_EQ(cake_aes_decrypt_state_decrypt_final_chunk(&dec, offset, chunk.data(), rest,
                                                         stream.data() + at + rest),
              0);
    decrypted.insert(decrypted.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(decrypted, plain);
    ASSERT_EQ(cake_aes_decrypt_state_authentic_plaintext_len(&dec, &len), 0);
    EXPECT_EQ(len, n);
  }

  // Writer, fed in uneven pieces into a sink that takes little at a time.
  {
    cake_test::MemoryOutput sink;
    sink.max_write = 1000;
    cake_aes_encrypt_writer writer;
    ASSERT_EQ(cake_aes_encrypt_writer_init_with_nonce(&writer, key.data(), nonce.data(),
                                                      &cake_test::MemoryOutput::write, &sink),
              0);
    size_t pos = 0;
    for (size_t piece = 1; pos < n; piece = piece * 3 + 1) {
      const size_t take = std::min(piece, n - pos);
      ASSERT_EQ(cake_aes_encrypt_writer_write(&writer, &cake_test::MemoryOutput::write, &sink,
                                              plain.data() + pos, static_cast<int64_t>(take)),
                static_cast<int64_t>(take));
      pos += take;
    }
    ASSERT_EQ(cake_aes_encrypt_writer_finalize(&writer, &cake_test::MemoryOutput::write, &sink), 0);
    EXPECT_EQ(sink.data, stream);
  }

  // Reader with short reads from the input.
  {
    cake_test::MemoryInput input{stream};
    input.max_read = 777;
    cake_aes_decrypt_reader reader;
    ASSERT_EQ(
        cake_aes_decrypt_reader_init(&reader, key.data(), &cake_test::MemoryInput::read, &input),
        0);
    Bytes got;
    uint8_t buf[5000];
    for (;;) {
      const int64_t r = cake_aes_decrypt_reader_read(&reader, &cake_test::MemoryInput::read, &input,
                                                     buf, sizeof buf);
      ASSERT_GE(r, 0);
      if (r == 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    EXPECT_EQ(got, plain);
    // The end stays the end.
    EXPECT_EQ(cake_aes_decrypt_reader_read(&reader, &cake_test::MemoryInput::read, &input, buf, 1),
              0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CakeAesRoundTrip,
                         ::testing::Values(0, 1, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk,
                                           3 * kChunk + 1234));

TEST(CakeAesCommitment, WrongKeyFailsAtThePrefix) {
  const auto other = test_key(9);
  const Bytes stream = cake_test::encrypt_stream(pattern(100));
  Bytes out(100, 0xAA);
  EXPECT_EQ(cake_aes_decrypt(other.data(), stream.data(), stream.size(), out.data()), -1);

  cake_aes_decrypt_state dec;
  EXPECT_EQ(cake_aes_decrypt_state_init(&dec, other.data(), stream.data()), -1);

  // The reader refuses after reading only the prefix.
  cake_test::MemoryInput input{stream};
  cake_aes_decrypt_reader reader;
  EXPECT_EQ(
      cake_aes_decrypt_reader_init(&reader, other.data(), &cake_test::MemoryInput::read, &input),
      -1);
  EXPECT_EQ(input.pos, kPrefix);
  uint8_t buf[10];
  EXPECT_EQ(cake_aes_decrypt_reader_read(&reader, &cake_test::MemoryInput::read, &input, buf, 10),
            -1);
}

// A state whose commitment check failed is left with an all-zero chunk key;
// chunks sealed under that key must still not decrypt, through the state or
// a reader, until it is initialised again.
TEST(CakeAesCommitment, FailedInitialisationRefusesEveryLaterOperation) {
  const auto key = test_key();
  const std::array<uint8_t, 32> zero_key{};
  const std::array<uint8_t, 12> nonfinal_iv{};
  const std::array<uint8_t, 12> final_iv{1};
  const std::array<uint8_t, 12> second_final_iv{3};
  const Bytes plain = pattern(kChunk + 100);
  // A forged stream: a prefix that commits to no key, then chunks under the
  // zero key.
  Bytes forged(kPrefix, 0x42);
  for (const Bytes& sealed :
       {gcm_seal(zero_key.data(), nonfinal_iv, plain.data(), kChunk),
        gcm_seal(zero_key.data(), second_final_iv, plain.data() + kChunk, 100)}) {
    forged.insert(forged.end(), sealed.begin(), sealed.end());
  }

  cake_aes_decrypt_state dec;
  EXPECT_EQ(cake_aes_decrypt_state_init(&dec, key.data(), forged.data()), -1);
  Bytes full = slice(forged, kPrefix, kChunk);
  EXPECT_EQ(cake_aes_decrypt_state_decrypt_nonfinal_chunk(&dec, 0, full.data(),
                                                          forged.data() + kPrefix + kChunk),
            -1);
  EXPECT_NE(full, slice(plain, 0, kChunk));
  Bytes last = gcm_seal(zero_key.data(), final_iv, plain.data(), 100);
  EXPECT_EQ(
      cake_aes_decrypt_state_decrypt_final_chunk(&dec, 0, last.data(), 100, last.data() + 100), -1);
  EXPECT_NE(slice(last, 0, 100), slice(plain, 0, 100));
  uint64_t len = 0;
  EXPECT_EQ(cake_aes_decrypt_state_authentic_plaintext_len(&dec, &len), -1);

  using In = cake_test::MemoryInput;
  In input{forged};
  cake_aes_decrypt_reader reader;
  ASSERT_EQ(cake_aes_decrypt_reader_init(&reader, key.data(), &In::read, &input), -1);
  Bytes buf(plain.size(), 0);
  for (int whence : {0, 1, 2}) {
    SCOPED_TRACE(whence);
    EXPECT_EQ(
        cake_aes_decrypt_reader_seek(&reader, &In::read, &input, &In::seek, &input, 0, whence), -1);
    EXPECT_EQ(cake_aes_decrypt_reader_read(&reader, &In::read, &input, buf.data(),
                                           static_cast<int64_t>(buf.size())),
              -1);
  }
  EXPECT_EQ(buf, Bytes(plain.size(), 0));

  // Initialised again over a real stream, the reader works; a later
  // initialisation that fails before the prefix is read refuses again.
  In good{cake_test::encrypt_stream(plain)};
  ASSERT_EQ(cake_aes_decrypt_reader_init(&reader, key.data(), &In::read, &good), 0);
  EXPECT_EQ(cake_aes_decrypt_reader_seek(&reader, &In::read, &good, &In::seek, &good, 10, 0), 10);
  In empty;
  EXPECT_EQ(cake_aes_decrypt_reader_init(&reader, key.data(), &In::read, &empty), -1);
  EXPECT_EQ(cake_aes_decrypt_reader_seek(&reader, &In::read, &good, &In::seek, &good, 0, 0), -1);
  EXPECT_EQ(cake_aes_decrypt_state_init(&dec, key.data(), good.data.data()), 0);
  len = 0;
  EXPECT_EQ(cake_aes_decrypt_state_authentic_plaintext_len(&dec, &len), -1);  // not yet known
}

// Any damage to a stream is refused: the whole-buffer decryption fails and
// clears its output, and a reader fails before reporting the end.
TEST(CakeAesTampering, DamagedStreamsNeverDecrypt) {
  const auto key = test_key();
  const Bytes plain = pattern(2 * kChunk + 100);
  const Bytes good = cake_test::encrypt_stream(plain);

  const auto cases = cake_test::damaged_streams(good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t plain_len = 0;
    if (cake_aes_plaintext_len(c.stream.size(), &plain_len) == 0) {
      Bytes out(plain_len, 0xAA);
      EXPECT_EQ(cake_aes_decrypt(key.data(), c.stream.data(), c.stream.size(), out.data()), -1);
      EXPECT_EQ(out, Bytes(plain_len, 0)) << "output not cleared";
    }

    cake_test::MemoryInput input{c.stream};
    cake_aes_decrypt_reader reader;
    if (cake_aes_decrypt_reader_init(&reader, key.data(), &cake_test::MemoryInput::read, &input) !=
        0) {
      continue;  // refused at the prefix
    }
    // Read on even after failures: the reader must never report the end.
    uint8_t buf[4096];
    int failures = 0;
    for (int i = 0; i < 40; ++i) {
      const int64_t r = cake_aes_decrypt_reader_read(&reader, &cake_test::MemoryInput::read, &input,
                                                     buf, sizeof buf);
      ASSERT_NE(r, 0) << "damaged stream reached an authentic end";
      if (r < 0) ++failures;
    }
    EXPECT_GT(failures, 0);
  }
}

// A chunk sealed with the non-final IV is not accepted as the final chunk.
TEST(CakeAesTampering, FinalityIsAuthenticated) {
  const auto key = test_key();
  const auto nonce = test_nonce();
  const auto d = derived(key, nonce);
  Bytes prefix(kPrefix);
  cake_aes_encrypt_state enc;
  ASSERT_EQ(cake_aes_encrypt_state_init_with_nonce(&enc, key.data(), nonce.data(), prefix.data()),
            0);
  cake_aes_decrypt_state dec;
  ASSERT_EQ(cake_aes_decrypt_state_init(&dec, key.data(), prefix.data()), 0);

  const Bytes plain = pattern(100);
  const std::array<uint8_t, 12> nonfinal_iv{};
  const std::array<uint8_t, 12> final_iv{1};
  Bytes as_nonfinal = gcm_seal(d.data(), nonfinal_iv, plain.data(), plain.size());
  EXPECT_EQ(cake_aes_decrypt_state_decrypt_final_chunk(&dec, 0, as_nonfinal.data(), 100,
                                                       as_nonfinal.data() + 100),
            -1);
  EXPECT_FALSE(dec.finalized);
  Bytes as_final = gcm_seal(d.data(), final_iv, plain.data(), plain.size());
  ASSERT_EQ(cake_aes_decrypt_state_decrypt_final_chunk(&dec, 0, as_final.data(), 100,
                                                       as_final.data() + 100),
            0);
  EXPECT_EQ(slice(as_final, 0, 100), plain);

  // A full chunk sealed as chunk 1 does not decrypt at offset 0 or as chunk 2.
  Bytes chunk = pattern(kChunk);
  uint8_t tag[16];
  ASSERT_EQ(cake_aes_encrypt_state_encrypt_next_chunk(&enc, chunk.data(), tag), 0);
  ASSERT_EQ(cake_aes_encrypt_state_encrypt_next_chunk(&enc, chunk.data(), tag), 0);
  for (uint64_t offset : {uint64_t{0}, uint64_t{2 * kChunk}}) {
    Bytes copy = chunk;
    EXPECT_EQ(cake_aes_decrypt_state_decrypt_nonfinal_chunk(&dec, offset, copy.data(), tag), -1);
  }
  Bytes copy = chunk;
  EXPECT_EQ(cake_aes_decrypt_state_decrypt_nonfinal_chunk(&dec, kChunk, copy.data(), tag), 0);
}

TEST(CakeAesStates, EncryptStateLifecycle) {
  const auto key = test_key();
  const auto nonce = test_nonce();
  uint8_t prefix[56];
  uint8_t tag[16];
  Bytes chunk(kChunk);

  // A final chunk of a full chunk's size is refused but still ends the stream.
  cake_aes_encrypt_state enc;
  ASSERT_EQ(cake_aes_encrypt_state_init_with_nonce(&enc, key.data(), nonce.data(), prefix), 0);
  EXPECT_EQ(cake_aes_encrypt_state_encrypt_final_chunk(&enc, chunk.data(), kChunk, tag), -1);
  EXPECT_TRUE(enc.finalized);
  EXPECT_EQ(cake_aes_encrypt_state_encrypt_next_chunk(&enc, chunk.data(), tag), -1);
  EXPECT_EQ(cake_aes_encrypt_state_encrypt_final_chunk(&enc, chunk.data(), 1, tag), -1);

  // Exactly one final chunk.
  ASSERT_EQ(cake_aes_encrypt_state_init_with_nonce(&enc, key.data(), nonce.data(), prefix), 0);
  EXPECT_EQ(cake_aes_encrypt_state_encrypt_final_chunk(&enc, chunk.data(), 10, tag), 0);
  EXPECT_EQ(cake_aes_encrypt_state_encrypt_final_chunk(&enc, chunk.data(), 10, tag), -1);
  EXPECT_EQ(cake_aes_encrypt_state_encrypt_next_chunk(&enc, chunk.data(), tag), -1);

  // The last allowed non-final chunk index is 2^49 - 2.
  constexpr uint64_t kLimit = (uint64_t{1} << 49) - 1;
  ASSERT_EQ(cake_aes_encrypt_state_init_with_nonce(&enc, key.data(), nonce.data(), prefix), 0);
  enc.position = (kLimit - 1) * kChunk;
  EXPECT_EQ(cake_aes_encrypt_state_encrypt_next_chunk(&enc, chunk.data(), tag), 0);
  EXPECT_EQ(enc.position, kLimit * kChunk);
  EXPECT_EQ(cake_aes_encrypt_state_encrypt_next_chunk(&enc, chunk.data(), tag), -1);
  EXPECT_EQ(enc.position, kLimit * kChunk);
  EXPECT_EQ(cake_aes_encrypt_state_encrypt_final_chunk(&enc, chunk.data(), 3, tag), 0);

  // A random nonce lands in the prefix and decrypts.
  ASSERT_EQ(cake_aes_encrypt_state_init(&enc, key.data(), prefix), 0);
  cake_aes_decrypt_state dec;
  EXPECT_EQ(cake_aes_decrypt_state_init(&dec, key.data(), prefix), 0);
}

TEST(CakeAesStates, DecryptStateRefusesBadOffsetsAndLengths) {
  const auto key = test_key();
  const Bytes stream = cake_test::encrypt_stream(pattern(kChunk + 10));
  cake_aes_decrypt_state dec;
  ASSERT_EQ(cake_aes_decrypt_state_init(&dec, key.data(), stream.data()), 0);
  Bytes chunk = slice(stream, kPrefix, kChunk);
  const uint8_t* tag = stream.data() + kPrefix + kChunk;
  EXPECT_EQ(cake_aes_decrypt_state_decrypt_nonfinal_chunk(&dec, 1, chunk.data(), tag), -1);
  EXPECT_EQ(cake_aes_decrypt_state_decrypt_nonfinal_chunk(&dec, kChunk - 1, chunk.data(), tag), -1);
  // Chunks decrypt in any order and more than once.
  Bytes fin = slice(stream, kPrefix + kSealed, 10);
  const uint8_t* fin_tag = stream.data() + kPrefix + kSealed + 10;
  EXPECT_EQ(cake_aes_decrypt_state_decrypt_final_chunk(&dec, kChunk + 1, fin.data(), 10, fin_tag),
            -1);
  EXPECT_EQ(cake_aes_decrypt_state_decrypt_final_chunk(&dec, kChunk, fin.data(), kChunk, fin_tag),
            -1);
  EXPECT_FALSE(dec.finalized);
  ASSERT_EQ(cake_aes_decrypt_state_decrypt_final_chunk(&dec, kChunk, fin.data(), 10, fin_tag), 0);
  uint64_t len = 0;
  ASSERT_EQ(cake_aes_decrypt_state_authentic_plaintext_len(&dec, &len), 0);
  EXPECT_EQ(len, kChunk + 10);
  for (int i = 0; i < 2; ++i) {
    chunk = slice(stream, kPrefix, kChunk);
    ASSERT_EQ(cake_aes_decrypt_state_decrypt_nonfinal_chunk(&dec, 0, chunk.data(), tag), 0);
    EXPECT_EQ(chunk, pattern(kChunk));
  }
}

TEST(CakeAesWhole, RefusesBadArguments) {
  const auto key = test_key();
  const auto nonce = test_nonce();
  Bytes buf(200);
  EXPECT_EQ(cake_aes_encrypt_with_nonce(key.data(), nonce.data(), nullptr, 5, buf.data()), -1);
  EXPECT_EQ(cake_aes_encrypt_with_nonce(key.data(), nonce.data(), nullptr, 0, nullptr), -1);
  EXPECT_EQ(cake_aes_encrypt_with_nonce(nullptr, nonce.data(), buf.data(), 1, buf.data() + 100),
            -1);
  // Overlapping plaintext and output.
  EXPECT_EQ(cake_aes_encrypt_with_nonce(key.data(), nonce.data(), buf.data() + 10, 20, buf.data()),
            -1);
  EXPECT_EQ(cake_aes_encrypt_with_nonce(key.data(), nonce.data(), nullptr, 0, buf.data()), 0);
  Bytes out(1);
  EXPECT_EQ(cake_aes_decrypt(key.data(), buf.data(), 71, out.data()), -1);
  EXPECT_EQ(cake_aes_decrypt(key.data(), buf.data(), 72, nullptr), 0);
  EXPECT_EQ(cake_aes_decrypt(key.data(), buf.data(), 72, buf.data() + 50), 0);  // empty output
  EXPECT_EQ(cake_aes_decrypt(key.data(), nullptr, 72, out.data()), -1);
}

TEST(CakeAesWriter, OutputSizesAndFailures) {
  const auto key = test_key();
  const auto nonce = test_nonce();
  const Bytes plain = pattern(kChunk);
  using Out = cake_test::MemoryOutput;

  struct Case {
    size_t written;
    size_t expected;
  };
  for (const auto& c : {Case{0, 72}, Case{kChunk, 56 + 16400 + 16}}) {
    Out sink;
    cake_aes_encrypt_writer w;
    ASSERT_EQ(
        cake_aes_encrypt_writer_init_with_nonce(&w, key.data(), nonce.data(), &Out::write, &sink),
        0);
    EXPECT_EQ(sink.data.size(), 56u);
    ASSERT_EQ(cake_aes_encrypt_writer_write(&w, &Out::write, &sink, plain.data(),
                                            static_cast<int64_t>(c.written)),
              static_cast<int64_t>(c.written));
    ASSERT_EQ(cake_aes_encrypt_writer_finalize(&w, &Out::write, &sink), 0);
    EXPECT_EQ(sink.data.size(), c.expected);
    // Nothing can follow the final chunk.
    EXPECT_EQ(cake_aes_encrypt_writer_finalize(&w, &Out::write, &sink), -1);
    EXPECT_EQ(cake_aes_encrypt_writer_write(&w, &Out::write, &sink, plain.data(), 1), -1);
    EXPECT_EQ(sink.data.size(), c.expected);
  }

  // A sink that stops accepting makes the write fail, and the writer stays failed.
  Out full;
  full.capacity = 100;
  cake_aes_encrypt_writer w;
  ASSERT_EQ(
      cake_aes_encrypt_writer_init_with_nonce(&w, key.data(), nonce.data(), &Out::write, &full), 0);
  EXPECT_EQ(cake_aes_encrypt_writer_write(&w, &Out::write, &full, plain.data(), kChunk), -1);
  EXPECT_EQ(cake_aes_encrypt_writer_write(&w, &Out::write, &full, plain.data(), 1), -1);
  EXPECT_EQ(cake_aes_encrypt_writer_finalize(&w, &Out::write, &full), -1);

  // So does a sink whose callback throws, once: the chunk it was handed is
  // already encrypted in place, so nothing may be written after it.
  Out throwing;
  throwing.throw_at_write = 1;  // the first chunk; the prefix was call 0
  ASSERT_EQ(
      cake_aes_encrypt_writer_init_with_nonce(&w, key.data(), nonce.data(), &Out::write, &throwing),
      0);
  EXPECT_EQ(cake_aes_encrypt_writer_write(&w, &Out::write, &throwing, plain.data(), kChunk), -1);
  EXPECT_EQ(cake_aes_encrypt_writer_write(&w, &Out::write, &throwing, plain.data(), 1), -1);
  EXPECT_EQ(cake_aes_encrypt_writer_finalize(&w, &Out::write, &throwing), -1);
  EXPECT_EQ(throwing.data.size(), kPrefix);

  // A prefix that cannot be written fails the initialisation.
  Out tiny;
  tiny.capacity = 10;
  EXPECT_EQ(
      cake_aes_encrypt_writer_init_with_nonce(&w, key.data(), nonce.data(), &Out::write, &tiny),
      -1);
  EXPECT_EQ(cake_aes_encrypt_writer_write(&w, &Out::write, &tiny, plain.data(), 1), -1);

  Out sink;
  ASSERT_EQ(cake_aes_encrypt_writer_init(&w, key.data(), &Out::write, &sink), 0);
  EXPECT_EQ(cake_aes_encrypt_writer_write(&w, &Out::write, &sink, plain.data(), -1), -1);
  EXPECT_EQ(cake_aes_encrypt_writer_write(&w, &Out::write, &sink, plain.data(), 0), 0);
  ASSERT_EQ(cake_aes_encrypt_writer_write(&w, &Out::write, &sink, plain.data(), 10), 10);
  ASSERT_EQ(cake_aes_encrypt_writer_finalize(&w, &Out::write, &sink), 0);
  Bytes out(10);
  ASSERT_EQ(cake_aes_decrypt(key.data(), sink.data.data(), sink.data.size(), out.data()), 0);
  EXPECT_EQ(out, slice(plain, 0, 10));
}

class CakeAesReaderTest : public ::testing::Test {
 protected:
  using In = cake_test::MemoryInput;

  void open(const Bytes& stream) {
    input_ = In{stream};
    ASSERT_EQ(cake_aes_decrypt_reader_init(&reader_, key_.data(), &In::read, &input_), 0);
  }
  int64_t seek(int64_t offset, int whence) {
    return cake_aes_decrypt_reader_seek(&reader_, &In::read, &input_, &In::seek, &input_, offset,
                                        whence);
  }
  Bytes read(size_t n) {
    Bytes out(n);
    const int64_t r = cake_aes_decrypt_reader_read(&reader_, &In::read, &input_, out.data(),
                                                   static_cast<int64_t>(n));
    out.resize(r < 0 ? 0 : static_cast<size_t>(r));
    last_ = r;
    return out;
  }

  std::array<uint8_t, 32> key_ = test_key();
  In input_;
  cake_aes_decrypt_reader reader_;
  int64_t last_ = 0;
};

TEST_F(CakeAesReaderTest, EmptyInputFailsAtInit) {
  input_ = In{};
  EXPECT_EQ(cake_aes_decrypt_reader_init(&reader_, key_.data(), &In::read, &input_), -1);
  input_ = In{cake_test::encrypt_stream({})};
  input_.data.resize(55);
  EXPECT_EQ(cake_aes_decrypt_reader_init(&reader_, key_.data(), &In::read, &input_), -1);
}

TEST_F(CakeAesReaderTest, TruncatedFinalTagFailsOnTheReadThatReachesIt) {
  const Bytes plain = pattern(kChunk + 50);
  Bytes stream = cake_test::encrypt_stream(plain);
  stream.resize(stream.size() - 5);
  open(stream);
  EXPECT_EQ(read(kChunk), slice(plain, 0, kChunk));  // the first chunk is intact
  read(10);
  EXPECT_EQ(last_, -1);
}

TEST_F(CakeAesReaderTest, SeekingByStartCurrentAndEnd) {
  const Bytes plain = pattern(40000);
  open(cake_test::encrypt_stream(plain));

  EXPECT_EQ(seek(20000, 0), 20000);
  EXPECT_EQ(read(5000), slice(plain, 20000, 5000));
  EXPECT_EQ(seek(0, 1), 25000);
  EXPECT_EQ(seek(-24000, 1), 1000);
  EXPECT_EQ(read(100), slice(plain, 1000, 100));
  EXPECT_EQ(seek(-10, 2), 39990);
  EXPECT_EQ(read(100), slice(plain, 39990, 10));
  EXPECT_EQ(seek(0, 2), 40000);
  EXPECT_EQ(read(10).size(), 0u);
  EXPECT_EQ(last_, 0);
  // Beyond the end is clamped to the end.
  EXPECT_EQ(seek(50000, 0), 40000);
  EXPECT_EQ(seek(5, 2), 40000);
  // Onto a chunk boundary, and back to the start.
  EXPECT_EQ(seek(2 * kChunk, 0), static_cast<int64_t>(2 * kChunk));
  EXPECT_EQ(read(10), slice(plain, 2 * kChunk, 10));
  EXPECT_EQ(seek(0, 0), 0);
  EXPECT_EQ(read(40000), plain);

  // Refused requests do not move the reader.
  EXPECT_EQ(seek(123, 0), 123);
  EXPECT_EQ(seek(-1, 0), -1);
  EXPECT_EQ(seek(0, 3), -1);
  EXPECT_EQ(seek(-124, 1), -1);
  EXPECT_EQ(seek(-40001, 2), -1);
  EXPECT_EQ(read(10), slice(plain, 123, 10));
}

TEST_F(CakeAesReaderTest, SeekToLengthOfChunkMultiple) {
  const Bytes plain = pattern(2 * kChunk);
  open(cake_test::encrypt_stream(plain));
  EXPECT_EQ(seek(0, 2), static_cast<int64_t>(2 * kChunk));
  EXPECT_EQ(read(10).size(), 0u);
  EXPECT_EQ(last_, 0);
  EXPECT_EQ(seek(-1, 2), static_cast<int64_t>(2 * kChunk - 1));
  EXPECT_EQ(read(10), slice(plain, 2 * kChunk - 1, 1));
}

TEST_F(CakeAesReaderTest, SeekOnStreamWithoutFinalChunkFails) {
  const Bytes plain = pattern(2 * kChunk);
  Bytes stream = cake_test::encrypt_stream(plain);
  stream.resize(stream.size() - 16);  // drop the empty final chunk
  open(stream);
  EXPECT_EQ(seek(0, 0), -1);
  EXPECT_EQ(read(10).size(), 0u);
  EXPECT_EQ(last_, -1);
}

TEST_F(CakeAesReaderTest, FailedReadKeepsFailingUntilAbsoluteSeek) {
  const Bytes plain = pattern(3 * kChunk + 7);
  open(cake_test::encrypt_stream(plain));
  input_.max_read = 1000;
  EXPECT_EQ(read(100), slice(plain, 0, 100));
  input_.fail_at_read = input_.reads + 1;  // the read of chunk 1 fails midway
  read(kChunk);
  EXPECT_EQ(last_, -1);
  // The input is now somewhere inside chunk 1: reading on fails rather than
  // deliver whatever follows.
  for (int i = 0; i < 5; ++i) {
    read(kChunk);
    EXPECT_EQ(last_, -1);
  }
  EXPECT_EQ(seek(0, 1), -1);  // no current position to move from
  EXPECT_EQ(seek(kChunk + 5, 0), static_cast<int64_t>(kChunk + 5));
  EXPECT_EQ(read(3 * kChunk), slice(plain, kChunk + 5, 2 * kChunk + 2));
  EXPECT_EQ(read(1).size(), 0u);
  EXPECT_EQ(last_, 0);
}

TEST_F(CakeAesReaderTest, RefusesBadArguments) {
  open(cake_test::encrypt_stream(pattern(10)));
  uint8_t buf[4];
  EXPECT_EQ(cake_aes_decrypt_reader_read(&reader_, &In::read, &input_, buf, -1), -1);
  EXPECT_EQ(cake_aes_decrypt_reader_read(&reader_, &In::read, &input_, nullptr, 4), -1);
  EXPECT_EQ(cake_aes_decrypt_reader_read(&reader_, &In::read, &input_, buf, 0), 0);
  EXPECT_EQ(cake_aes_decrypt_reader_read(nullptr, &In::read, &input_, buf, 4), -1);
  EXPECT_EQ(read(20), pattern(10));
}

}  // namespace
