// cake_aes stream encryption and decryption of 16 MiB against raw OpenSSL
// AES-256-GCM over the same bytes in the same run. The raw loop keeps one
// context and one key schedule and only sets a new IV per pass, so the ratio
// shows what the stream format costs on top of the cipher: key derivation,
// one IV and tag per 16 KiB chunk, and (for the class layer) allocation.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "api/cake_aes.h"
#include "bench_baseline.h"
#include "zududur/cpp/cake/decrypt_reader.h"
#include "zududur/cpp/cake/encrypt_writer.h"
#include "zududur/cpp/cake/whole_string.h"

namespace {

constexpr size_t kSize = 16 << 20;

struct Data {
  Data() : plain(kSize), sealed(0), out(kSize + 16) {
    for (size_t i = 0; i < kSize; ++i) plain[i] = static_cast<uint8_t>(i * 131 + 7);
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i + 1);
    uint64_t len = 0;
    cake_aes_ciphertext_len(kSize, &len);
    sealed.resize(len);
    cake_aes_encrypt(key, plain.data(), plain.size(), sealed.data());
  }
  std::vector<uint8_t> plain;
  std::vector<uint8_t> sealed;
  std::vector<uint8_t> out;
  uint8_t key[32];
};

Data& data() {
  static Data d;
  return d;
}

void BM_CakeAesEncrypt(benchmark::State& state) {
  CompareWith(state, "BM_RawGcmEncrypt");
  auto& d = data();
  std::vector<uint8_t> stream(d.sealed.size());
  for (auto _ : state) {
    if (cake_aes_encrypt(d.key, d.plain.data(), kSize, stream.data()) != 0) {
      state.SkipWithError("encryption failed");
    }
    benchmark::DoNotOptimize(stream.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_CakeAesDecrypt(benchmark::State& state) {
  CompareWith(state, "BM_RawGcmDecrypt");
  auto& d = data();
  for (auto _ : state) {
    if (cake_aes_decrypt(d.key, d.sealed.data(), d.sealed.size(), d.out.data()) != 0) {
      state.SkipWithError("decryption failed");
    }
    benchmark::DoNotOptimize(d.out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// One GCM message over all 16 MiB, the context and key schedule reused.
// With `into_new_string` the plaintext goes to a string made for each pass,
// as a decryption that returns a new string must: C++20 gives no way to size
// a std::string without writing its bytes, so this includes the zero-fill.
void raw_gcm(benchmark::State& state, bool encrypt, bool into_new_string = false) {
  auto& d = data();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, d.key, nullptr, encrypt ? 1 : 0);
  const uint8_t iv[12] = {1, 2, 3};
  uint8_t tag[16] = {};
  // Decryption checks a real tag over the same bytes.
  std::vector<uint8_t> ciphertext(kSize);
  {
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(e, EVP_aes_256_gcm(), nullptr, d.key, iv);
    EVP_EncryptUpdate(e, ciphertext.data(), &n, d.plain.data(), static_cast<int>(kSize));
    EVP_EncryptFinal_ex(e, ciphertext.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(e);
  }
  const uint8_t* in = encrypt ? d.plain.data() : ciphertext.data();
  for (auto _ : state) {
    std::string fresh;
    uint8_t* out = d.out.data();
    if (into_new_string) {
      fresh.assign(kSize, '\0');
      out = reinterpret_cast<uint8_t*>(fresh.data());
    }
    int n = 0;
    int fin = 0;
    bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1;
    if (!encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    ok = ok && EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(kSize)) == 1 &&
         EVP_CipherFinal_ex(ctx, out + n, &fin) == 1;
    if (encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    if (!ok) state.SkipWithError("raw GCM failed");
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_RawGcmEncrypt(benchmark::State& state) { raw_gcm(state, true); }
void BM_RawGcmDecrypt(benchmark::State& state) { raw_gcm(state, false); }
// The least a decryption to a new string does; BM_CakeAesStringDecrypt over
// this is what the stream format and the class layer add.
void BM_RawGcmDecryptIntoNewString(benchmark::State& state) {
  CompareWith(state, "BM_RawGcmDecrypt");
  raw_gcm(state, false, true);
}

// The class layer: whole strings, including their allocation.
void BM_CakeAesStringEncrypt(benchmark::State& state) {
  CompareWith(state, "BM_RawGcmEncrypt");
  auto& d = data();
  const std::string plain(d.plain.begin(), d.plain.end());
  cake_aes::Key key;
  std::copy(d.key, d.key + 32, key.begin());
  for (auto _ : state) benchmark::DoNotOptimize(cake_aes::encrypt(key, plain));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_CakeAesStringDecrypt(benchmark::State& state) {
  CompareWith(state, "BM_RawGcmDecrypt");
  auto& d = data();
  const std::string sealed(d.sealed.begin(), d.sealed.end());
  cake_aes::Key key;
  std::copy(d.key, d.key + 32, key.begin());
  for (auto _ : state) benchmark::DoNotOptimize(cake_aes::decrypt(key, sealed));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// Chunk by chunk through the state functions, as a streaming caller drives
// them: one cipher context per chunk.
void BM_CakeAesStateChunks(benchmark::State& state) {
  CompareWith(state, "BM_RawGcmEncrypt");
  auto& d = data();
  std::vector<uint8_t> buf(d.plain);
  uint8_t prefix[56];
  uint8_t tag[16];
  for (auto _ : state) {
    cake_aes_encrypt_state s;
    cake_aes_encrypt_state_init(&s, d.key, prefix);
    for (size_t pos = 0; pos < kSize; pos += CAKE_AES_CHUNK_BYTES) {
      cake_aes_encrypt_state_encrypt_next_chunk(&s, buf.data() + pos, tag);
    }
    cake_aes_encrypt_state_encrypt_final_chunk(&s, buf.data(), 0, tag);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// The stream buffers over string buffers.
void BM_CakeAesStreamBuffers(benchmark::State& state) {
  auto& d = data();
  const std::string plain(d.plain.begin(), d.plain.end());
  cake_aes::Key key;
  std::copy(d.key, d.key + 32, key.begin());
  std::string back(kSize, '\0');
  for (auto _ : state) {
    std::stringbuf sink;
    cake_aes::EncryptWriter writer(key, sink);
    writer.sputn(plain.data(), static_cast<std::streamsize>(plain.size()));
    writer.finalize();
    std::stringbuf source(sink.str());
    cake_aes::DecryptReader reader(key, source);
    reader.sgetn(back.data(), static_cast<std::streamsize>(back.size()));
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize * 2);
}

// The fastest repetition is the least disturbed by other load on the machine;
// run with --benchmark_repetitions=N to see it next to mean and median.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(BM_RawGcmEncrypt)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_CakeAesEncrypt)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_RawGcmDecrypt)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_RawGcmDecryptIntoNewString)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_CakeAesDecrypt)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_CakeAesStringEncrypt)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_CakeAesStringDecrypt)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_CakeAesStateChunks)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_CakeAesStreamBuffers)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
