#pragma once

// The baseline of the media packet benchmarks: raw OpenSSL EVP AES-256-GCM
// over one packet per iteration, with one EVP context per direction whose
// key schedule is done once and which is only restarted with a new IV per
// packet.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zududur/cpp/aes_gcm.h"

namespace raw_evp_aes_gcm {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// A distinct IV per packet, as a sender would use.
inline void NextIv(std::array<uint8_t, 12>& iv, uint64_t& counter) {
  ++counter;
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

inline void SetPacketCounters(benchmark::State& state, size_t packet_bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet_bytes));
}

// Encrypts `plaintext` once per iteration; `aad` may be empty.
inline void EncryptLoop(benchmark::State& state, const std::array<uint8_t, 32>& key,
                        const std::vector<uint8_t>& plaintext, const uint8_t* aad, int aad_len) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Check(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1);
  const int n = static_cast<int>(plaintext.size());
  std::vector<uint8_t> out(plaintext.size() + 16);
  std::array<uint8_t, 12> iv{};
  uint64_t counter = 0;
  for (auto _ : state) {
    NextIv(iv, counter);
    int len = 0;
    Check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1);
    if (aad_len > 0) Check(EVP_EncryptUpdate(ctx, nullptr, &len, aad, aad_len) == 1);
    Check(EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), n) == 1);
    Check(EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1);
    Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n) == 1);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  SetPacketCounters(state, plaintext.size());
}

// Decrypts and checks one sealed packet of `plaintext` once per iteration.
inline void DecryptLoop(benchmark::State& state, const std::array<uint8_t, 32>& key,
                        const std::vector<uint8_t>& plaintext, const uint8_t* aad, int aad_len) {
  namespace aesgcm = jexobase::jexobox::encryption::symmetric::aesgcm;
  const int n = static_cast<int>(plaintext.size());
  aesgcm::InitializationVector iv{};
  iv[0] = 9;
  std::vector<uint8_t> sealed(plaintext.size() + 16);
  unsigned long len = 0;
  const auto tag = aesgcm::lowlevel::encrypt(
      sealed.data(), &len, plaintext, gsl::span<const uint8_t>(aad, static_cast<size_t>(aad_len)),
      key, iv);
  std::copy(tag.begin(), tag.end(), sealed.begin() + n);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Check(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1);
  std::vector<uint8_t> out(plaintext.size());
  for (auto _ : state) {
    int written = 0;
    Check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1);
    if (aad_len > 0) Check(EVP_DecryptUpdate(ctx, nullptr, &written, aad, aad_len) == 1);
    Check(EVP_DecryptUpdate(ctx, out.data(), &written, sealed.data(), n) == 1);
    Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + n) == 1);
    Check(EVP_DecryptFinal_ex(ctx, out.data() + written, &written) == 1);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  SetPacketCounters(state, plaintext.size());
}

}  // namespace raw_evp_aes_gcm
