#pragma once

// cake_aes: the library's chunked AES-256-GCM stream format and its flat C
// interface, exported under plain names for hosts and used by the class layer.
//
// A stream is a 56-byte prefix (24-byte random nonce, 32-byte key commitment)
// followed by chunks of 16384 plaintext bytes, each encrypted with its own
// 16-byte tag; the last chunk, marked final, holds 0 to 16383 bytes and is
// always present. SHA-512(key || nonce) gives the chunk key (bytes 0-31) and
// the key commitment (bytes 32-63). The IV of chunk i is the 64-bit
// little-endian value 2i + f (f = 1 for the final chunk) and four zero bytes,
// so dropping, reordering or truncating chunks fails authentication.
//
// Every function returns 0 on success and -1 on failure unless stated, and
// never throws. States, writers and readers are plain data owned by the
// caller, used by one thread at a time.

#include <stddef.h>
#include <stdint.h>

#include "core/export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CAKE_AES_KEY_BYTES = 32,
  CAKE_AES_NONCE_BYTES = 24,
  CAKE_AES_IV_BYTES = 12,
  CAKE_AES_TAG_BYTES = 16,
  CAKE_AES_PREFIX_BYTES = 56,
  CAKE_AES_CHUNK_BYTES = 16384,
  CAKE_AES_SEALED_CHUNK_BYTES = 16400,
};

typedef struct cake_aes_encrypt_state {
  uint8_t chunk_key[32];
  // Plaintext bytes of the non-final chunks encrypted so far (a multiple of
  // the chunk size).
  uint64_t position;
  uint8_t finalized;
} cake_aes_encrypt_state;

typedef struct cake_aes_decrypt_state {
  uint8_t chunk_key[32];
  // Valid once `finalized` is set: the final chunk has been authenticated.
  uint64_t authentic_plaintext_len;
  uint8_t finalized;
  // Set when the key commitment of the prefix verified. A state (or reader)
  // without it refuses every operation until it is initialised again. It
  // sits in the padding after `finalized`, so the size and the other fields'
  // offsets are those of the layout without it.
  uint8_t verified;
} cake_aes_decrypt_state;

// Returns the bytes written, or 0 or less on failure.
typedef int64_t (*cake_aes_write_fn)(void* user, const uint8_t* bytes, size_t len);
// Returns the bytes read, 0 at the end of the input, negative on failure.
typedef int64_t (*cake_aes_read_fn)(void* user, uint8_t* buffer, size_t len);
// whence 0 = from the start, 2 = from the end; returns the resulting absolute
// position, negative on failure.
typedef int64_t (*cake_aes_seek_fn)(void* user, int64_t offset, int whence);

typedef struct cake_aes_encrypt_writer {
  cake_aes_encrypt_state state;
  // 16384 plaintext bytes, then room for the chunk's tag.
  uint8_t buffer[16400];
  uint16_t fill;  // plaintext bytes waiting in the buffer
  uint8_t failed;
} cake_aes_encrypt_writer;

typedef struct cake_aes_decrypt_reader {
  cake_aes_decrypt_state state;
  // Plaintext offset of the chunk after the buffered one.
  uint64_t next_chunk_offset;
  uint8_t buffer[16400];
  uint16_t read_pos;
  uint16_t buffered_len;
} cake_aes_decrypt_reader;

// Checked unsigned arithmetic: the value is left unchanged on failure.
JEXOBASE_EXPORT int cake_aes_uint64_add_uint64(uint64_t* value, uint64_t addend);
JEXOBASE_EXPORT int cake_aes_uint64_sub_uint64(uint64_t* value, uint64_t subtrahend);
JEXOBASE_EXPORT int cake_aes_uint64_add_int64(uint64_t* value, int64_t addend);

// Stream length for n plaintext bytes: n + 16 (n / 16384) + 72.
JEXOBASE_EXPORT int cake_aes_ciphertext_len(uint64_t plaintext_len, uint64_t* out_len);
// Plaintext length of a stream; fails for lengths no stream can have.
JEXOBASE_EXPORT int cake_aes_plaintext_len(uint64_t ciphertext_len, uint64_t* out_len);

JEXOBASE_EXPORT int cake_aes_generate_key(uint8_t out_key[32]);
JEXOBASE_EXPORT int cake_aes_generate_random_nonce(uint8_t out_nonce[24]);

// AES-256-GCM in place without additional data. On a failed decryption the
// buffer is cleared so that no unauthenticated plaintext is left behind.
JEXOBASE_EXPORT int cake_aes_aesgcm_encrypt(const uint8_t key[32], const uint8_t iv[12],
                                            uint8_t* buffer, size_t len, uint8_t out_tag[16]);
JEXOBASE_EXPORT int cake_aes_aesgcm_decrypt(const uint8_t key[32], const uint8_t iv[12],
                                            uint8_t* buffer, size_t len, const uint8_t tag[16]);

JEXOBASE_EXPORT int cake_aes_encrypt_state_init_with_nonce(cake_aes_encrypt_state* state,
                                                           const uint8_t key[32],
                                                           const uint8_t nonce[24],
                                                           uint8_t out_prefix[56]);
JEXOBASE_EXPORT int cake_aes_encrypt_state_init(cake_aes_encrypt_state* state,
                                                const uint8_t key[32], uint8_t out_prefix[56]);
// Encrypts the next non-final chunk of exactly 16384 bytes in place.
JEXOBASE_EXPORT int cake_aes_encrypt_state_encrypt_next_chunk(cake_aes_encrypt_state* state,
                                                              uint8_t chunk[16384],
                                                              uint8_t out_tag[16]);
// Encrypts the final chunk (below 16384 bytes) in place. The stream ends with
// this call even when it fails.
JEXOBASE_EXPORT int cake_aes_encrypt_state_encrypt_final_chunk(cake_aes_encrypt_state* state,
                                                               uint8_t* chunk, size_t len,
                                                               uint8_t out_tag[16]);

// Whole streams. `out` holds cake_aes_ciphertext_len(len) bytes and must not
// overlap the plaintext.
JEXOBASE_EXPORT int cake_aes_encrypt_with_nonce(const uint8_t key[32], const uint8_t nonce[24],
                                                const uint8_t* plaintext, size_t len, uint8_t* out);
JEXOBASE_EXPORT int cake_aes_encrypt(const uint8_t key[32], const uint8_t* plaintext, size_t len,
                                     uint8_t* out);

// Derives the chunk key and checks the key commitment of the prefix.
JEXOBASE_EXPORT int cake_aes_decrypt_state_init(cake_aes_decrypt_state* state,
                                                const uint8_t key[32], const uint8_t prefix[56]);
// Decrypts the full chunk that starts at plaintext `offset` (a multiple of
// 16384) in place. Chunks may be decrypted in any order.
JEXOBASE_EXPORT int cake_aes_decrypt_state_decrypt_nonfinal_chunk(
    const cake_aes_decrypt_state* state, uint64_t offset, uint8_t chunk[16384],
    const uint8_t tag[16]);
// Decrypts the final chunk in place and records the authentic length.
JEXOBASE_EXPORT int cake_aes_decrypt_state_decrypt_final_chunk(cake_aes_decrypt_state* state,
                                                               uint64_t offset, uint8_t* chunk,
                                                               size_t len, const uint8_t tag[16]);
// Fails until the final chunk has been authenticated.
JEXOBASE_EXPORT int cake_aes_decrypt_state_authentic_plaintext_len(
    const cake_aes_decrypt_state* state, uint64_t* out_len);

// `out` holds cake_aes_plaintext_len(len) bytes and must not overlap the
// stream. On failure it is cleared.
JEXOBASE_EXPORT int cake_aes_decrypt(const uint8_t key[32], const uint8_t* stream, size_t len,
                                     uint8_t* out);

// Writer: buffers plaintext and sends each sealed chunk through `write`.
JEXOBASE_EXPORT int cake_aes_encrypt_writer_init_with_nonce(cake_aes_encrypt_writer* writer,
                                                            const uint8_t key[32],
                                                            const uint8_t nonce[24],
                                                            cake_aes_write_fn write, void* user);
JEXOBASE_EXPORT int cake_aes_encrypt_writer_init(cake_aes_encrypt_writer* writer,
                                                 const uint8_t key[32], cake_aes_write_fn write,
                                                 void* user);
// Returns `len`, or -1; after a failure every later call fails.
JEXOBASE_EXPORT int64_t cake_aes_encrypt_writer_write(cake_aes_encrypt_writer* writer,
                                                      cake_aes_write_fn write, void* user,
                                                      const uint8_t* bytes, int64_t len);
JEXOBASE_EXPORT int cake_aes_encrypt_writer_finalize(cake_aes_encrypt_writer* writer,
                                                     cake_aes_write_fn write, void* user);

// Reader: reads and checks the prefix, then decrypts chunk by chunk.
JEXOBASE_EXPORT int cake_aes_decrypt_reader_init(cake_aes_decrypt_reader* reader,
                                                 const uint8_t key[32], cake_aes_read_fn read,
                                                 void* user);
// Returns the bytes delivered, 0 only at the authenticated end of the stream,
// or -1. After a failure every read fails until an absolute seek.
JEXOBASE_EXPORT int64_t cake_aes_decrypt_reader_read(cake_aes_decrypt_reader* reader,
                                                     cake_aes_read_fn read, void* user,
                                                     uint8_t* buffer, int64_t len);
// whence 0, 1 or 2 as for lseek; the target is clamped to the authentic
// length. Returns the new plaintext position, or -1.
JEXOBASE_EXPORT int64_t cake_aes_decrypt_reader_seek(cake_aes_decrypt_reader* reader,
                                                     cake_aes_read_fn read, void* read_user,
                                                     cake_aes_seek_fn seek, void* seek_user,
                                                     int64_t offset, int whence);

#ifdef __cplusplus
}  // extern "C"
#endif
