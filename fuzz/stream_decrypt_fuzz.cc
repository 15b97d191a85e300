// Stream decryption over arbitrary bytes under a fixed key. The whole-buffer
// decryption and the chunk-by-chunk reader must agree: a stream that one
// accepts the other reads to the same plaintext and an authentic end; a
// stream that one refuses never reaches an authentic end in the other, even
// when the reader is read on after a failure or moved around by seeks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "api/cake_aes.h"
#include "zududur/cpp/cake/decrypt_reader.h"

namespace {

// The corpus in fuzz/corpus/stream_decrypt/ is encrypted under this key.
constexpr uint8_t kKey[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                              16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t max_read;

  static int64_t read(void* user, uint8_t* buffer, size_t len) {
    auto* in = static_cast<Input*>(user);
    size_t n = len < in->max_read ? len : in->max_read;
    if (n > in->size - in->pos) n = in->size - in->pos;
    if (n > 0) std::memcpy(buffer, in->data + in->pos, n);
    in->pos += n;
    return static_cast<int64_t>(n);
  }

  static int64_t seek(void* user, int64_t offset, int whence) {
    auto* in = static_cast<Input*>(user);
    const int64_t base = whence == 2 ? static_cast<int64_t>(in->size) : 0;
    if ((whence != 0 && whence != 2) || offset < -base) return -1;
    const uint64_t target = static_cast<uint64_t>(base + offset);
    in->pos = target > in->size ? in->size : static_cast<size_t>(target);
    return static_cast<int64_t>(in->pos);
  }
};

[[noreturn]] void mismatch() { __builtin_trap(); }

// The stream buffer reader: end of file only for an accepted stream.
void check_stream_buffer(const uint8_t* data, size_t size, bool whole_ok,
                         const std::vector<uint8_t>& whole) {
  std::stringbuf source(std::string(reinterpret_cast<const char*>(data), size));
  cake_aes::Key key;
  std::memcpy(key.data(), kKey, sizeof kKey);
  std::string got;
  try {
    cake_aes::DecryptReader reader(key, source);
    char buf[3000];
    for (;;) {
      const std::streamsize n = reader.sgetn(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  } catch (const cake_aes::error&) {
    if (whole_ok) mismatch();
    return;
  }
  if (!whole_ok || got.size() != whole.size() ||
      (!got.empty() && std::memcmp(got.data(), whole.data(), got.size()) != 0)) {
    mismatch();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t plain_len = 0;
  std::vector<uint8_t> whole;
  bool whole_ok = false;
  if (cake_aes_plaintext_len(size, &plain_len) == 0) {
    whole.resize(plain_len);
    whole_ok = cake_aes_decrypt(kKey, data, size, whole.data()) == 0;
  }

  // Sequential reading with short reads, reading on after failures.
  Input in{data, size, 0, size % 4093 + 1};
  cake_aes_decrypt_reader reader;
  if (cake_aes_decrypt_reader_init(&reader, kKey, &Input::read, &in) != 0) {
    if (whole_ok) mismatch();
    return 0;
  }
  std::vector<uint8_t> got;
  uint8_t buf[5000];
  bool reached_end = false;
  for (int attempt = 0; attempt < 64 && !reached_end; ++attempt) {
    const int64_t r = cake_aes_decrypt_reader_read(&reader, &Input::read, &in, buf, sizeof buf);
    if (r == 0) reached_end = true;
    if (r > 0) got.insert(got.end(), buf, buf + r);
    if (r < 0 && whole_ok) mismatch();
  }
  if (reached_end != whole_ok) mismatch();
  if (whole_ok && got != whole) mismatch();

  // Seeks to a few targets. A damaged stream may still be read at random
  // where its chunks are intact, so only an accepted one is compared.
  const int64_t targets[] = {0, 1, 16383, 16384, static_cast<int64_t>(size) / 2, INT64_MAX};
  for (int64_t target : targets) {
    const int64_t at =
        cake_aes_decrypt_reader_seek(&reader, &Input::read, &in, &Input::seek, &in, target, 0);
    const int64_t r =
        at < 0 ? -1 : cake_aes_decrypt_reader_read(&reader, &Input::read, &in, buf, 100);
    if (!whole_ok) continue;
    if (at < 0 || static_cast<uint64_t>(at) > whole.size() || r < 0 ||
        static_cast<uint64_t>(r) != std::min<uint64_t>(100, whole.size() - at) ||
        (r > 0 && std::memcmp(buf, whole.data() + at, static_cast<size_t>(r)) != 0)) {
      mismatch();
    }
  }

  check_stream_buffer(data, size, whole_ok, whole);
  return 0;
}
