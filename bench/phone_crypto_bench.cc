// Phone media crypto: Encrypt and Decrypt of 160- and 1200-byte packets
// against a raw OpenSSL EVP AES-256-GCM loop on the same data, in the same
// run. The raw loop keeps one EVP context per direction, keyed once, and only
// restarts it with a new IV per packet; the phone object should stay close
// to it by keeping each thread's key schedule between packets. Run on a
// Release build.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_baseline.h"
#include "phone/crypto.h"
#include "raw_evp_aes_gcm.h"

namespace {

constexpr char kKeyFill = 0x5A;
const std::array<uint8_t, 4> kGenerationAad{0, 0, 0, 1};

std::vector<uint8_t> Plaintext(benchmark::State const& state) {
  std::vector<uint8_t> plaintext(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<uint8_t>(i * 31);
  return plaintext;
}

std::array<uint8_t, 32> RawKey() {
  std::array<uint8_t, 32> key{};
  key.fill(static_cast<uint8_t>(kKeyFill));
  return key;
}

// One side of a call whose two keys are equal, so that it opens its own
// packets.
jexobase::phone::Crypto& Side() {
  static jexobase::phone::Crypto crypto;
  static const bool ready = crypto.Init(std::string(32, kKeyFill), std::string(32, kKeyFill), "me");
  raw_evp_aes_gcm::Check(ready);
  return crypto;
}

std::string Baseline(const char* raw, benchmark::State const& state) {
  return std::string(raw) + "/" + std::to_string(state.range(0));
}

void BM_RawEvpEncrypt(benchmark::State& state) {
  raw_evp_aes_gcm::EncryptLoop(state, RawKey(), Plaintext(state), kGenerationAad.data(), 4);
}

void BM_RawEvpDecrypt(benchmark::State& state) {
  raw_evp_aes_gcm::DecryptLoop(state, RawKey(), Plaintext(state), kGenerationAad.data(), 4);
}

void BM_PhoneCryptoEncrypt(benchmark::State& state) {
  CompareWith(state, Baseline("BM_RawEvpEncrypt", state).c_str());
  auto& crypto = Side();
  const std::vector<uint8_t> plaintext = Plaintext(state);
  uint64_t estimate = 0;
  raw_evp_aes_gcm::Check(crypto.CiphertextSizeEstimate(&estimate, plaintext.size()));
  std::vector<uint8_t> out(estimate);
  for (auto _ : state) {
    uint64_t size = 0;
    raw_evp_aes_gcm::Check(crypto.Encrypt(out.data(), &size, plaintext.data(), plaintext.size()));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  raw_evp_aes_gcm::SetPacketCounters(state, plaintext.size());
}

void BM_PhoneCryptoDecrypt(benchmark::State& state) {
  CompareWith(state, Baseline("BM_RawEvpDecrypt", state).c_str());
  auto& crypto = Side();
  const std::vector<uint8_t> plaintext = Plaintext(state);
  uint64_t estimate = 0;
  raw_evp_aes_gcm::Check(crypto.CiphertextSizeEstimate(&estimate, plaintext.size()));
  std::vector<uint8_t> packet(estimate);
  uint64_t packet_size = 0;
  raw_evp_aes_gcm::Check(
      crypto.Encrypt(packet.data(), &packet_size, plaintext.data(), plaintext.size()));
  std::vector<uint8_t> out(plaintext.size());
  for (auto _ : state) {
    uint64_t need = 0;
    raw_evp_aes_gcm::Check(crypto.PlaintextSizeEstimate(&need, packet.data(), packet_size));
    benchmark::DoNotOptimize(need);
    uint64_t size = 0;
    raw_evp_aes_gcm::Check(crypto.Decrypt(out.data(), &size, packet.data(), packet_size));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  raw_evp_aes_gcm::SetPacketCounters(state, plaintext.size());
}

BENCHMARK(BM_RawEvpEncrypt)->Arg(160)->Arg(1200);
BENCHMARK(BM_PhoneCryptoEncrypt)->Arg(160)->Arg(1200);
BENCHMARK(BM_RawEvpDecrypt)->Arg(160)->Arg(1200);
BENCHMARK(BM_PhoneCryptoDecrypt)->Arg(160)->Arg(1200);

}  // namespace
