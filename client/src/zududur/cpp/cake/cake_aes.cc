#include "api/cake_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "zududur/cpp/library_init.h"

namespace {

constexpr uint64_t kKeyBytes = CAKE_AES_KEY_BYTES;
constexpr uint64_t kNonceBytes = CAKE_AES_NONCE_BYTES;
constexpr uint64_t kTagBytes = CAKE_AES_TAG_BYTES;
constexpr uint64_t kPrefixBytes = CAKE_AES_PREFIX_BYTES;
constexpr uint64_t kChunkBytes = CAKE_AES_CHUNK_BYTES;
constexpr uint64_t kSealedChunkBytes = CAKE_AES_SEALED_CHUNK_BYTES;
// The first non-final chunk index that is refused; it keeps every stream
// offset within a signed 64-bit file position.
constexpr uint64_t kNonFinalIndexLimit = (uint64_t{1} << 49) - 1;
// Next-chunk offset of a reader whose input position is unknown after a
// failure. It is no multiple of the chunk size, so every chunk read fails
// until an absolute seek puts the reader back on a chunk boundary.
constexpr uint64_t kPoisonedOffset = UINT64_MAX;

static_assert(kTagBytes + kChunkBytes == kSealedChunkBytes);

// The decrypt state's layout without the verified flag, which must fit in
// its padding.
struct DecryptStateWithoutFlag {
  uint8_t chunk_key[32];
  uint64_t authentic_plaintext_len;
  uint8_t finalized;
};
static_assert(sizeof(cake_aes_decrypt_state) == sizeof(DecryptStateWithoutFlag) &&
                  offsetof(cake_aes_decrypt_state, authentic_plaintext_len) ==
                      offsetof(DecryptStateWithoutFlag, authentic_plaintext_len) &&
                  offsetof(cake_aes_decrypt_state, finalized) ==
                      offsetof(DecryptStateWithoutFlag, finalized),
              "the verified flag must not move any published field");
static_assert(kKeyBytes + kKeyBytes == 64, "SHA-512 splits into chunk key and commitment");

// Runs an exported function body; nothing escapes the C boundary.
template <typename F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return -1;
  }
}

void make_iv(uint64_t index, bool final_chunk, uint8_t iv[CAKE_AES_IV_BYTES]) {
  const uint64_t value = 2 * index + (final_chunk ? 1 : 0);
  for (int b = 0; b < 8; ++b) iv[b] = static_cast<uint8_t>(value >> (8 * b));
  std::memset(iv + 8, 0, 4);
}

// SHA-512(key || nonce): chunk key in bytes 0-31, key commitment in 32-63.
bool derive_keys(const uint8_t* key, const uint8_t* nonce, uint8_t out[64]) {
  jexobase::jexobox::init::init_libcrypto_once();
  uint8_t input[kKeyBytes + kNonceBytes];
  std::memcpy(input, key, kKeyBytes);
  std::memcpy(input + kKeyBytes, nonce, kNonceBytes);
  unsigned int out_len = 0;
  const bool ok =
      EVP_Digest(input, sizeof input, out, &out_len, EVP_sha512(), nullptr) == 1 && out_len == 64;
  OPENSSL_cleanse(input, sizeof input);
  return ok;
}

bool overlaps(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  if (a_len == 0 || b_len == 0) return false;
  const auto a0 = reinterpret_cast<uintptr_t>(a);
  const auto b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < b0 + b_len && b0 < a0 + a_len;
}

// AES-256-GCM with one key schedule for any number of messages; each run
// only sets a new IV. No additional data.
class Gcm {
 public:
  Gcm() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~Gcm() { EVP_CIPHER_CTX_free(ctx_); }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  bool init(const uint8_t* key, bool encrypt) {
    jexobase::jexobox::init::init_libcrypto_once();
    return ctx_ != nullptr &&
           EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1;
  }

  // `in` and `out` are the same buffer or do not overlap.
  bool seal(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t len, uint8_t* tag) {
    return run(iv, in, out, len) &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  }

  // Clears `out` when the tag does not verify. The tag is taken after the
  // ciphertext, which it follows in a stream: read first, 16 KiB ahead of
  // the decryption, it would come from memory rather than the cache. A tag
  // that the plaintext could overwrite is taken first.
  bool open(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t len, const uint8_t* tag) {
    uint8_t tag_copy[kTagBytes];
    const bool tag_first = overlaps(tag, kTagBytes, out, len);
    if (tag_first) std::memcpy(tag_copy, tag, kTagBytes);
    bool ok = start(iv) && update(in, out, len);
    if (ok && !tag_first) std::memcpy(tag_copy, tag, kTagBytes);
    const int tag_len = static_cast<int>(kTagBytes);
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, tag_len, tag_copy) == 1 &&
         finish(out, len);
    if (!ok && len > 0) OPENSSL_cleanse(out, len);
    return ok;
  }

 private:
  bool run(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t len) {
    return start(iv) && update(in, out, len) && finish(out, len);
  }

  bool start(const uint8_t* iv) {
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, -1) == 1;
  }

  bool update(const uint8_t* in, uint8_t* out, size_t len) {
    if (len > static_cast<size_t>(INT_MAX)) return false;
    uint8_t dummy = 0;  // OpenSSL wants a buffer even for empty messages
    if (len == 0) {
      in = &dummy;
      out = &dummy;
    }
    int update_len = 0;
    return EVP_CipherUpdate(ctx_, out, &update_len, in, static_cast<int>(len)) == 1 &&
           update_len == static_cast<int>(len);
  }

  // GCM writes nothing at the finish; `out + len` only has to be a pointer.
  bool finish(uint8_t* out, size_t len) {
    uint8_t dummy = 0;
    int final_len = 0;
    return EVP_CipherFinal_ex(ctx_, len == 0 ? &dummy : out + len, &final_len) == 1 &&
           final_len == 0;
  }

  EVP_CIPHER_CTX* ctx_;
};

// Calls `write` until all bytes are taken; a callback that claims more than
// it was given is broken and counts as a failure.
bool write_all(cake_aes_write_fn write, void* user, const uint8_t* bytes, size_t len) {
  while (len > 0) {
    const int64_t n = write(user, bytes, len);
    if (n <= 0 || static_cast<uint64_t>(n) > len) return false;
    bytes += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void poison(cake_aes_decrypt_reader* reader) {
  reader->next_chunk_offset = kPoisonedOffset;
  reader->read_pos = 0;
  reader->buffered_len = 0;
}

}  // namespace

// Not exported: fills the reader's buffer with the next decrypted chunk.
static int cake_aes_decrypt_reader_read_next_chunk_into_buffer(cake_aes_decrypt_reader* reader,
                                                               cake_aes_read_fn read, void* user) {
  reader->read_pos = 0;
  reader->buffered_len = 0;
  size_t got = 0;
  while (got < kSealedChunkBytes) {
    const int64_t n = read(user, reader->buffer + got, kSealedChunkBytes - got);
    if (n < 0 || static_cast<uint64_t>(n) > kSealedChunkBytes - got) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < kTagBytes) return -1;
  const size_t plain = got == kSealedChunkBytes ? kChunkBytes : got - kTagBytes;
  uint64_t next = reader->next_chunk_offset;
  if (got == kSealedChunkBytes) {
    if (cake_aes_decrypt_state_decrypt_nonfinal_chunk(&reader->state, next, reader->buffer,
                                                      reader->buffer + kChunkBytes) != 0) {
      return -1;
    }
  } else if (cake_aes_decrypt_state_decrypt_final_chunk(&reader->state, next, reader->buffer, plain,
                                                        reader->buffer + plain) != 0) {
    return -1;
  }
  if (cake_aes_uint64_add_uint64(&next, plain) != 0) return -1;
  reader->next_chunk_offset = next;
  reader->buffered_len = static_cast<uint16_t>(plain);
  return 0;
}

extern "C" {

int cake_aes_uint64_add_uint64(uint64_t* value, uint64_t addend) {
  if (value == nullptr || addend > UINT64_MAX - *value) return -1;
  *value += addend;
  return 0;
}

int cake_aes_uint64_sub_uint64(uint64_t* value, uint64_t subtrahend) {
  if (value == nullptr || subtrahend > *value) return -1;
  *value -= subtrahend;
  return 0;
}

int cake_aes_uint64_add_int64(uint64_t* value, int64_t addend) {
  if (addend >= 0) return cake_aes_uint64_add_uint64(value, static_cast<uint64_t>(addend));
  // -(addend + 1) + 1 is the magnitude without overflowing INT64_MIN.
  return cake_aes_uint64_sub_uint64(value, static_cast<uint64_t>(-(addend + 1)) + 1);
}

int cake_aes_ciphertext_len(uint64_t plaintext_len, uint64_t* out_len) {
  if (out_len == nullptr) return -1;
  uint64_t len = plaintext_len;
  if (cake_aes_uint64_add_uint64(&len, kTagBytes * (plaintext_len / kChunkBytes)) != 0 ||
      cake_aes_uint64_add_uint64(&len, kPrefixBytes + kTagBytes) != 0) {
    return -1;
  }
  *out_len = len;
  return 0;
}

int cake_aes_plaintext_len(uint64_t ciphertext_len, uint64_t* out_len) {
  if (out_len == nullptr || ciphertext_len < kPrefixBytes) return -1;
  const uint64_t body = ciphertext_len - kPrefixBytes;
  if (body % kSealedChunkBytes < kTagBytes) return -1;
  *out_len = body - kTagBytes * (body / kSealedChunkBytes) - kTagBytes;
  return 0;
}

int cake_aes_generate_key(uint8_t out_key[32]) {
  return guarded([&] {
    if (out_key == nullptr) return -1;
    jexobase::jexobox::init::init_libcrypto_once();
    return RAND_bytes(out_key, static_cast<int>(kKeyBytes)) == 1 ? 0 : -1;
  });
}

int cake_aes_generate_random_nonce(uint8_t out_nonce[24]) {
  return guarded([&] {
    if (out_nonce == nullptr) return -1;
    jexobase::jexobox::init::init_libcrypto_once();
    return RAND_bytes(out_nonce, static_cast<int>(kNonceBytes)) == 1 ? 0 : -1;
  });
}

int cake_aes_aesgcm_encrypt(const uint8_t key[32], const uint8_t iv[12], uint8_t* buffer,
                            size_t len, uint8_t out_tag[16]) {
  return guarded([&] {
    if (key == nullptr || iv == nullptr || out_tag == nullptr || (buffer == nullptr && len > 0)) {
      return -1;
    }
    Gcm gcm;
    return gcm.init(key, true) && gcm.seal(iv, buffer, buffer, len, out_tag) ? 0 : -1;
  });
}

int cake_aes_aesgcm_decrypt(const uint8_t key[32], const uint8_t iv[12], uint8_t* buffer,
                            size_t len, const uint8_t tag[16]) {
  return guarded([&] {
    if (key == nullptr || iv == nullptr || tag == nullptr || (buffer == nullptr && len > 0)) {
      return -1;
    }
    Gcm gcm;
    if (!gcm.init(key, false)) {
      if (len > 0) OPENSSL_cleanse(buffer, len);
      return -1;
    }
    return gcm.open(iv, buffer, buffer, len, tag) ? 0 : -1;
  });
}

int cake_aes_encrypt_state_init_with_nonce(cake_aes_encrypt_state* state, const uint8_t key[32],
                                           const uint8_t nonce[24], uint8_t out_prefix[56]) {
  return guarded([&] {
    if (state == nullptr || key == nullptr || nonce == nullptr || out_prefix == nullptr) return -1;
    state->position = 0;
    state->finalized = 0;
    uint8_t d[64];
    if (!derive_keys(key, nonce, d)) {
      OPENSSL_cleanse(d, sizeof d);
      state->finalized = 1;  // an uninitialised state must not encrypt
      return -1;
    }
    std::memcpy(state->chunk_key, d, kKeyBytes);
    std::memmove(out_prefix, nonce, kNonceBytes);
    std::memcpy(out_prefix + kNonceBytes, d + kKeyBytes, kKeyBytes);
    OPENSSL_cleanse(d, sizeof d);
    return 0;
  });
}

int cake_aes_encrypt_state_init(cake_aes_encrypt_state* state, const uint8_t key[32],
                                uint8_t out_prefix[56]) {
  uint8_t nonce[kNonceBytes];
  if (cake_aes_generate_random_nonce(nonce) != 0) {
    if (state != nullptr) state->finalized = 1;  // an uninitialised state must not encrypt
    return -1;
  }
  return cake_aes_encrypt_state_init_with_nonce(state, key, nonce, out_prefix);
}

int cake_aes_encrypt_state_encrypt_next_chunk(cake_aes_encrypt_state* state, uint8_t chunk[16384],
                                              uint8_t out_tag[16]) {
  return guarded([&] {
    if (state == nullptr || chunk == nullptr || out_tag == nullptr || state->finalized) return -1;
    const uint64_t index = state->position / kChunkBytes;
    if (index >= kNonFinalIndexLimit) return -1;
    uint8_t iv[CAKE_AES_IV_BYTES];
    make_iv(index, false, iv);
    Gcm gcm;
    if (!gcm.init(state->chunk_key, true) || !gcm.seal(iv, chunk, chunk, kChunkBytes, out_tag)) {
      return -1;
    }
    state->position += kChunkBytes;
    return 0;
  });
}

int cake_aes_encrypt_state_encrypt_final_chunk(cake_aes_encrypt_state* state, uint8_t* chunk,
                                               size_t len, uint8_t out_tag[16]) {
  return guarded([&] {
    if (state == nullptr || state->finalized) return -1;
    // The stream ends here even if this call is refused below.
    state->finalized = 1;
    if (len >= kChunkBytes || out_tag == nullptr || (chunk == nullptr && len > 0)) return -1;
    uint8_t iv[CAKE_AES_IV_BYTES];
    make_iv(state->position / kChunkBytes, true, iv);
    Gcm gcm;
    return gcm.init(state->chunk_key, true) && gcm.seal(iv, chunk, chunk, len, out_tag) ? 0 : -1;
  });
}

int cake_aes_encrypt_with_nonce(const uint8_t key[32], const uint8_t nonce[24],
                                const uint8_t* plaintext, size_t len, uint8_t* out) {
  return guarded([&] {
    uint64_t stream_len = 0;
    if (key == nullptr || nonce == nullptr || out == nullptr || (plaintext == nullptr && len > 0) ||
        cake_aes_ciphertext_len(len, &stream_len) != 0 || stream_len > SIZE_MAX ||
        overlaps(plaintext, len, out, stream_len) ||
        overlaps(nonce, kNonceBytes, out, stream_len)) {
      return -1;
    }
    // Whole buffers keep one key schedule for all chunks; the output is the
    // same as chunk-by-chunk encryption through an encrypt state.
    uint8_t d[64];
    Gcm gcm;
    const bool keyed = derive_keys(key, nonce, d) && gcm.init(d, true);
    if (keyed) {
      std::memcpy(out, nonce, kNonceBytes);
      std::memcpy(out + kNonceBytes, d + kKeyBytes, kKeyBytes);
    }
    OPENSSL_cleanse(d, sizeof d);
    if (!keyed) return -1;

    uint8_t iv[CAKE_AES_IV_BYTES];
    uint8_t* sealed = out + kPrefixBytes;
    uint64_t index = 0;
    size_t pos = 0;
    for (; len - pos >= kChunkBytes; pos += kChunkBytes, sealed += kSealedChunkBytes, ++index) {
      if (index >= kNonFinalIndexLimit) return -1;
      make_iv(index, false, iv);
      if (!gcm.seal(iv, plaintext + pos, sealed, kChunkBytes, sealed + kChunkBytes)) return -1;
    }
    const size_t rest = len - pos;
    make_iv(index, true, iv);
    return gcm.seal(iv, rest > 0 ? plaintext + pos : nullptr, sealed, rest, sealed + rest) ? 0 : -1;
  });
}

int cake_aes_encrypt(const uint8_t key[32], const uint8_t* plaintext, size_t len, uint8_t* out) {
  uint8_t nonce[kNonceBytes];
  if (cake_aes_generate_random_nonce(nonce) != 0) return -1;
  return cake_aes_encrypt_with_nonce(key, nonce, plaintext, len, out);
}

int cake_aes_decrypt_state_init(cake_aes_decrypt_state* state, const uint8_t key[32],
                                const uint8_t prefix[56]) {
  return guarded([&] {
    if (state == nullptr) return -1;
    state->authentic_plaintext_len = 0;
    state->finalized = 0;
    state->verified = 0;
    if (key == nullptr || prefix == nullptr) return -1;
    uint8_t d[64];
    const bool ok = derive_keys(key, prefix, d) &&
                    CRYPTO_memcmp(d + kKeyBytes, prefix + kNonceBytes, kKeyBytes) == 0;
    // A state that failed its commitment check keeps no usable chunk key.
    if (ok) {
      std::memcpy(state->chunk_key, d, kKeyBytes);
      state->verified = 1;
    } else {
      OPENSSL_cleanse(state->chunk_key, kKeyBytes);
    }
    OPENSSL_cleanse(d, sizeof d);
    return ok ? 0 : -1;
  });
}

int cake_aes_decrypt_state_decrypt_nonfinal_chunk(const cake_aes_decrypt_state* state,
                                                  uint64_t offset, uint8_t chunk[16384],
                                                  const uint8_t tag[16]) {
  return guarded([&] {
    if (state == nullptr || !state->verified || chunk == nullptr || tag == nullptr ||
        offset % kChunkBytes != 0) {
      return -1;
    }
    uint8_t iv[CAKE_AES_IV_BYTES];
    make_iv(offset / kChunkBytes, false, iv);
    Gcm gcm;
    if (!gcm.init(state->chunk_key, false)) {
      OPENSSL_cleanse(chunk, kChunkBytes);
      return -1;
    }
    return gcm.open(iv, chunk, chunk, kChunkBytes, tag) ? 0 : -1;
  });
}

int cake_aes_decrypt_state_decrypt_final_chunk(cake_aes_decrypt_state* state, uint64_t offset,
                                               uint8_t* chunk, size_t len, const uint8_t tag[16]) {
  return guarded([&] {
    if (state == nullptr || !state->verified || tag == nullptr || (chunk == nullptr && len > 0) ||
        offset % kChunkBytes != 0 || len >= kChunkBytes) {
      return -1;
    }
    uint8_t iv[CAKE_AES_IV_BYTES];
    make_iv(offset / kChunkBytes, true, iv);
    Gcm gcm;
    if (!gcm.init(state->chunk_key, false)) {
      if (len > 0) OPENSSL_cleanse(chunk, len);
      return -1;
    }
    if (!gcm.open(iv, chunk, chunk, len, tag)) return -1;
    state->authentic_plaintext_len = offset + len;
    state->finalized = 1;
    return 0;
  });
}

int cake_aes_decrypt_state_authentic_plaintext_len(const cake_aes_decrypt_state* state,
                                                   uint64_t* out_len) {
  if (state == nullptr || out_len == nullptr || !state->verified || !state->finalized) return -1;
  *out_len = state->authentic_plaintext_len;
  return 0;
}

int cake_aes_decrypt(const uint8_t key[32], const uint8_t* stream, size_t len, uint8_t* out) {
  return guarded([&] {
    uint64_t plain_len = 0;
    // A stream that ends right after a full chunk has no final chunk and is
    // refused by the length check already.
    if (key == nullptr || stream == nullptr || cake_aes_plaintext_len(len, &plain_len) != 0 ||
        (out == nullptr && plain_len > 0) || overlaps(stream, len, out, plain_len)) {
      return -1;
    }
    uint8_t d[64];
    Gcm gcm;
    const bool keyed = derive_keys(key, stream, d) &&
                       CRYPTO_memcmp(d + kKeyBytes, stream + kNonceBytes, kKeyBytes) == 0 &&
                       gcm.init(d, false);
    OPENSSL_cleanse(d, sizeof d);
    if (!keyed) {
      if (plain_len > 0) OPENSSL_cleanse(out, plain_len);
      return -1;
    }

    // Decrypts straight from the stream into `out`; the result equals
    // copying each chunk and decrypting it in place.
    const uint8_t* sealed = stream + kPrefixBytes;
    size_t remaining = len - kPrefixBytes;
    uint8_t* plain = out;
    uint64_t index = 0;
    uint8_t iv[CAKE_AES_IV_BYTES];
    bool ok = true;
    for (; ok && remaining >= kSealedChunkBytes; ++index) {
      make_iv(index, false, iv);
      ok = gcm.open(iv, sealed, plain, kChunkBytes, sealed + kChunkBytes);
      sealed += kSealedChunkBytes;
      remaining -= kSealedChunkBytes;
      plain += kChunkBytes;
    }
    if (ok) {
      const size_t rest = remaining - kTagBytes;
      make_iv(index, true, iv);
      ok = gcm.open(iv, sealed, rest > 0 ? plain : nullptr, rest, sealed + rest);
    }
    if (!ok && plain_len > 0) OPENSSL_cleanse(out, plain_len);
    return ok ? 0 : -1;
  });
}

int cake_aes_encrypt_writer_init_with_nonce(cake_aes_encrypt_writer* writer, const uint8_t key[32],
                                            const uint8_t nonce[24], cake_aes_write_fn write,
                                            void* user) {
  return guarded([&] {
    if (writer == nullptr) return -1;
    writer->fill = 0;
    writer->failed = 1;  // until the prefix is out
    uint8_t prefix[kPrefixBytes];
    if (write == nullptr ||
        cake_aes_encrypt_state_init_with_nonce(&writer->state, key, nonce, prefix) != 0 ||
        !write_all(write, user, prefix, kPrefixBytes)) {
      return -1;
    }
    writer->failed = 0;
    return 0;
  });
}

int cake_aes_encrypt_writer_init(cake_aes_encrypt_writer* writer, const uint8_t key[32],
                                 cake_aes_write_fn write, void* user) {
  if (writer == nullptr) return -1;
  uint8_t nonce[kNonceBytes];
  if (cake_aes_generate_random_nonce(nonce) != 0) {
    writer->fill = 0;
    writer->failed = 1;
    return -1;
  }
  return cake_aes_encrypt_writer_init_with_nonce(writer, key, nonce, write, user);
}

int64_t cake_aes_encrypt_writer_write(cake_aes_encrypt_writer* writer, cake_aes_write_fn write,
                                      void* user, const uint8_t* bytes, int64_t len) {
  return guarded([&]() -> int64_t {
    if (writer == nullptr || len < 0 || writer->failed) return -1;
    if (len == 0) return 0;
    if (bytes == nullptr || write == nullptr) return -1;
    // Failed until every chunk is out: a callback that throws leaves a chunk
    // encrypted in place and the stream counter moved. Bytes written after
    // the final chunk would be lost.
    writer->failed = 1;
    if (writer->state.finalized) return -1;
    uint64_t remaining = static_cast<uint64_t>(len);
    while (remaining > 0) {
      const size_t take =
          static_cast<size_t>(std::min<uint64_t>(remaining, kChunkBytes - writer->fill));
      std::memcpy(writer->buffer + writer->fill, bytes, take);
      bytes += take;
      remaining -= take;
      writer->fill = static_cast<uint16_t>(writer->fill + take);
      if (writer->fill == kChunkBytes) {
        writer->fill = 0;
        if (cake_aes_encrypt_state_encrypt_next_chunk(&writer->state, writer->buffer,
                                                      writer->buffer + kChunkBytes) != 0 ||
            !write_all(write, user, writer->buffer, kSealedChunkBytes)) {
          return -1;
        }
      }
    }
    writer->failed = 0;
    return len;
  });
}

int cake_aes_encrypt_writer_finalize(cake_aes_encrypt_writer* writer, cake_aes_write_fn write,
                                     void* user) {
  return guarded([&] {
    if (writer == nullptr || writer->failed) return -1;
    writer->failed = 1;
    // write() flushes a full buffer at once, so fill is below a chunk here.
    const size_t fill = writer->fill;
    if (write == nullptr || writer->state.finalized ||
        cake_aes_encrypt_state_encrypt_final_chunk(&writer->state, writer->buffer, fill,
                                                   writer->buffer + fill) != 0 ||
        !write_all(write, user, writer->buffer, fill + kTagBytes)) {
      return -1;
    }
    writer->fill = 0;
    writer->failed = 0;
    return 0;
  });
}

int cake_aes_decrypt_reader_init(cake_aes_decrypt_reader* reader, const uint8_t key[32],
                                 cake_aes_read_fn read, void* user) {
  return guarded([&] {
    if (reader == nullptr) return -1;
    // Until the prefix is verified the reader refuses every chunk.
    poison(reader);
    reader->state.finalized = 0;
    reader->state.verified = 0;
    if (key == nullptr || read == nullptr) return -1;
    uint8_t prefix[kPrefixBytes];
    size_t got = 0;
    while (got < kPrefixBytes) {
      const int64_t n = read(user, prefix + got, kPrefixBytes - got);
      if (n < 1 || static_cast<uint64_t>(n) > kPrefixBytes - got) return -1;
      got += static_cast<size_t>(n);
    }
    if (cake_aes_decrypt_state_init(&reader->state, key, prefix) != 0) return -1;
    reader->next_chunk_offset = 0;
    return 0;
  });
}

int64_t cake_aes_decrypt_reader_read(cake_aes_decrypt_reader* reader, cake_aes_read_fn read,
                                     void* user, uint8_t* buffer, int64_t len) {
  return guarded([&]() -> int64_t {
    if (reader == nullptr || !reader->state.verified || len < 0) return -1;
    if (len == 0) return 0;
    if (buffer == nullptr || read == nullptr) return -1;
    int64_t delivered = 0;
    while (delivered < len) {
      if (reader->read_pos >= reader->buffered_len) {
        if (reader->state.finalized &&
            reader->state.authentic_plaintext_len == reader->next_chunk_offset) {
          return delivered;  // the authenticated end of the stream
        }
        if (cake_aes_decrypt_reader_read_next_chunk_into_buffer(reader, read, user) != 0) {
          poison(reader);
          return -1;
        }
        continue;
      }
      const size_t take = static_cast<size_t>(
          std::min<int64_t>(reader->buffered_len - reader->read_pos, len - delivered));
      std::memcpy(buffer + delivered, reader->buffer + reader->read_pos, take);
      reader->read_pos = static_cast<uint16_t>(reader->read_pos + take);
      delivered += static_cast<int64_t>(take);
    }
    return delivered;
  });
}

int64_t cake_aes_decrypt_reader_seek(cake_aes_decrypt_reader* reader, cake_aes_read_fn read,
                                     void* read_user, cake_aes_seek_fn seek, void* seek_user,
                                     int64_t offset, int whence) {
  return guarded([&]() -> int64_t {
    if (reader == nullptr || !reader->state.verified || read == nullptr || seek == nullptr) {
      return -1;
    }
    // Arguments that can never succeed are refused before the input moves.
    if ((whence != 0 && whence != 1 && whence != 2) || (whence == 0 && offset < 0)) return -1;
    const uint64_t current = reader->next_chunk_offset + reader->read_pos - reader->buffered_len;

    // Once the input has moved, a failure leaves it somewhere unknown.
    bool moved = false;
    auto fail = [&]() -> int64_t {
      if (moved) poison(reader);
      return -1;
    };
    if (!reader->state.finalized) {
      moved = true;
      // The final chunk, found from the input's length, gives the length.
      const int64_t end = seek(seek_user, 0, 2);
      if (end < static_cast<int64_t>(kPrefixBytes)) return fail();
      const uint64_t full_chunks = (static_cast<uint64_t>(end) - kPrefixBytes) / kSealedChunkBytes;
      const auto final_start = static_cast<int64_t>(kPrefixBytes + kSealedChunkBytes * full_chunks);
      if (seek(seek_user, final_start, 0) != final_start) return fail();
      reader->next_chunk_offset = kChunkBytes * full_chunks;
      if (cake_aes_decrypt_reader_read_next_chunk_into_buffer(reader, read, read_user) != 0 ||
          !reader->state.finalized) {
        return fail();
      }
    }
    const uint64_t length = reader->state.authentic_plaintext_len;

    uint64_t target = 0;
    switch (whence) {
      case 0:
        target = static_cast<uint64_t>(offset);
        break;
      case 1:
        target = current;
        if (current > static_cast<uint64_t>(INT64_MAX) ||
            cake_aes_uint64_add_int64(&target, offset) != 0) {
          return fail();
        }
        break;
      default:
        target = length;
        if (cake_aes_uint64_add_int64(&target, offset) != 0) return fail();
        break;
    }
    if (target > static_cast<uint64_t>(INT64_MAX)) return fail();
    target = std::min(target, length);

    const uint64_t chunk_start = target - target % kChunkBytes;
    uint64_t input_offset = chunk_start;
    if (cake_aes_uint64_add_uint64(&input_offset, kTagBytes * (target / kChunkBytes)) != 0 ||
        cake_aes_uint64_add_uint64(&input_offset, kPrefixBytes) != 0 ||
        input_offset > static_cast<uint64_t>(INT64_MAX)) {
      return fail();
    }
    moved = true;
    if (seek(seek_user, static_cast<int64_t>(input_offset), 0) !=
        static_cast<int64_t>(input_offset)) {
      return fail();
    }
    reader->next_chunk_offset = chunk_start;
    if (cake_aes_decrypt_reader_read_next_chunk_into_buffer(reader, read, read_user) != 0 ||
        reader->buffered_len < target - chunk_start) {
      return fail();
    }
    reader->read_pos = static_cast<uint16_t>(target - chunk_start);
    return static_cast<int64_t>(target);
  });
}

}  // extern "C"
