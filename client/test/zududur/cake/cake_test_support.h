#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/cake_aes.h"

// Fixtures shared by the cake_aes tests: fixed keys and nonces, plaintext
// patterns, and in-memory inputs and outputs for the C callbacks.
namespace cake_test {

using Bytes = std::vector<uint8_t>;

constexpr size_t kChunk = CAKE_AES_CHUNK_BYTES;
constexpr size_t kSealed = CAKE_AES_SEALED_CHUNK_BYTES;
constexpr size_t kPrefix = CAKE_AES_PREFIX_BYTES;

inline std::array<uint8_t, 32> test_key(uint8_t seed = 1) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return key;
}

inline std::array<uint8_t, 24> test_nonce(uint8_t seed = 2) {
  std::array<uint8_t, 24> nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(seed * 17 + i * 5);
  return nonce;
}

// Bytes that differ from chunk to chunk, so a swapped chunk cannot decrypt
// to the right plaintext by accident.
inline Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>((i * 131 + i / 16384 * 7 + 3) & 0xff);
  return out;
}

inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes encrypt_stream(const Bytes& plaintext, uint8_t key_seed = 1, uint8_t nonce_seed = 2) {
  uint64_t len = 0;
  cake_aes_ciphertext_len(plaintext.size(), &len);
  Bytes out(len);
  const auto key = test_key(key_seed);
  const auto nonce = test_nonce(nonce_seed);
  if (cake_aes_encrypt_with_nonce(key.data(), nonce.data(), plaintext.data(), plaintext.size(),
                                  out.data()) != 0) {
    out.clear();
  }
  return out;
}

struct DamagedStream {
  std::string name;
  Bytes stream;
};

// Truncated, reordered, spliced and bit-flipped forms of `good`, a stream of
// two full chunks and a final chunk of 100 bytes.
inline std::vector<DamagedStream> damaged_streams(const Bytes& good) {
  const size_t c0 = kPrefix, c1 = kPrefix + kSealed, fin = kPrefix + 2 * kSealed;
  auto part = [&](size_t from, size_t len) {
    return Bytes(good.begin() + static_cast<std::ptrdiff_t>(from),
                 good.begin() + static_cast<std::ptrdiff_t>(from + len));
  };
  auto flip = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  auto cut = [&](size_t len) { return part(0, len); };
  auto join = [](std::vector<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes prefix = part(0, kPrefix);
  const Bytes chunk0 = part(c0, kSealed);
  const Bytes chunk1 = part(c1, kSealed);
  const Bytes last = part(fin, good.size() - fin);
  return {
      {"empty", {}},
      {"prefix only", cut(kPrefix)},
      {"cut inside prefix", cut(40)},
      {"cut after first chunk", cut(c1)},
      {"cut after second chunk (no final chunk)", cut(fin)},
      {"cut inside final tag", cut(good.size() - 1)},
      {"final chunk without tag", cut(good.size() - 16)},
      {"cut inside second chunk", cut(c1 + 5000)},
      {"chunks swapped", join({prefix, chunk1, chunk0, last})},
      {"middle chunk dropped", join({prefix, chunk0, last})},
      {"first chunk repeated", join({prefix, chunk0, chunk0, chunk1, last})},
      {"garbage chunk inserted", join({prefix, Bytes(kSealed, 0x5A), chunk0, chunk1, last})},
      {"final chunk moved first", join({prefix, last, chunk0, chunk1})},
      {"nonce bit", flip(3)},
      {"commitment bit", flip(30)},
      {"chunk ciphertext bit", flip(c0 + 10)},
      {"chunk tag bit", flip(c1 + kChunk + 2)},
      {"final ciphertext bit", flip(fin + 50)},
      {"final tag bit", flip(good.size() - 1)},
      {"byte appended", join({good, Bytes(1, 0)})},
      {"tag-sized tail appended", join({good, Bytes(16, 0)})},
  };
}

// An input for the reader's callbacks, optionally handing out at most
// `max_read` bytes per call and failing once after `fail_after_reads` calls.
struct MemoryInput {
  Bytes data;
  size_t pos = 0;
  size_t max_read = SIZE_MAX;
  int reads = 0;
  int fail_at_read = -1;

  static int64_t read(void* user, uint8_t* buffer, size_t len) {
    auto* self = static_cast<MemoryInput*>(user);
    if (self->reads++ == self->fail_at_read) return -1;
    const size_t n = std::min({len, self->max_read, self->data.size() - self->pos});
    if (n > 0) std::memcpy(buffer, self->data.data() + self->pos, n);
    self->pos += n;
    return static_cast<int64_t>(n);
  }

  static int64_t seek(void* user, int64_t offset, int whence) {
    auto* self = static_cast<MemoryInput*>(user);
    const int64_t base = whence == 2 ? static_cast<int64_t>(self->data.size()) : 0;
    const int64_t target = base + offset;
    if ((whence != 0 && whence != 2) || target < 0) return -1;
    self->pos = std::min(static_cast<size_t>(target), self->data.size());
    return static_cast<int64_t>(self->pos);
  }
};

// An output for the writer's callback that takes at most `max_write` bytes
// per call, refuses everything after `capacity` bytes, and throws instead of
// writing on call number `throw_at_write` (counted from 0).
struct MemoryOutput {
  Bytes data;
  size_t max_write = SIZE_MAX;
  size_t capacity = SIZE_MAX;
  int writes = 0;
  int throw_at_write = -1;

  static int64_t write(void* user, const uint8_t* bytes, size_t len) {
    auto* self = static_cast<MemoryOutput*>(user);
    if (self->writes++ == self->throw_at_write) throw std::runtime_error("output failed");
    const size_t room = self->capacity - std::min(self->capacity, self->data.size());
    const size_t n = std::min({len, self->max_write, room});
    self->data.insert(self->data.end(), bytes, bytes + n);
    return static_cast<int64_t>(n);
  }
};

}  // namespace cake_test
