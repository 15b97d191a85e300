// Media packet encryption: packaging and unpackaging of 1200-byte packets
// against a raw OpenSSL EVP AES-256-GCM loop on the same data, in the same
// run. The raw loop keeps one EVP context per direction with its key schedule
// done once and only restarts it with a new IV per packet; the packaging
// forms that take a PreparedKey do the same, the SecretKey forms redo the key
// schedule for every packet. Run on a Release build.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench_baseline.h"
#include "raw_evp_aes_gcm.h"
#include "zududur/cpp/media_package.h"

namespace {

namespace aesgcm = jexobase::jexobox::encryption::symmetric::aesgcm;
using jexobase::jexobox::encryption::symmetric::SecretKey;

constexpr size_t kPacketBytes = 1200;
constexpr unsigned long kPrefix = 2;
constexpr unsigned int kGeneration = 257;

struct Data {
  SecretKey key;
  std::vector<uint8_t> plaintext;
  std::array<uint8_t, 4> generation_aad{0, 0, 1, 1};  // kGeneration, big-endian

  Data() : plaintext(kPacketBytes) {
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x5A ^ i);
    for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<uint8_t>(i * 31);
  }
};

const Data& TheData() {
  static const Data data;
  return data;
}

using raw_evp_aes_gcm::NextIv;

void SetPacketCounters(benchmark::State& state) {
  raw_evp_aes_gcm::SetPacketCounters(state, kPacketBytes);
}

void RawEncrypt(benchmark::State& state, const uint8_t* aad, int aad_len) {
  raw_evp_aes_gcm::EncryptLoop(state, TheData().key, TheData().plaintext, aad, aad_len);
}

void RawDecrypt(benchmark::State& state, const uint8_t* aad, int aad_len) {
  raw_evp_aes_gcm::DecryptLoop(state, TheData().key, TheData().plaintext, aad, aad_len);
}

void BM_RawEvpEncrypt(benchmark::State& state) {
  RawEncrypt(state, TheData().generation_aad.data(), 4);
}
void BM_RawEvpDecrypt(benchmark::State& state) {
  RawDecrypt(state, TheData().generation_aad.data(), 4);
}
void BM_RawEvpEncryptNoAad(benchmark::State& state) { RawEncrypt(state, nullptr, 0); }
void BM_RawEvpDecryptNoAad(benchmark::State& state) { RawDecrypt(state, nullptr, 0); }

// KeyArg is PreparedKey (schedule kept) or SecretKey (schedule per packet).
template <typename KeyArg>
void BM_PackageE2ee(benchmark::State& state) {
  CompareWith(state, "BM_RawEvpEncrypt");
  const Data& d = TheData();
  KeyArg key(d.key);
  std::vector<uint8_t> out(aesgcm::ciphertext_size_estimate_e2ee(kPrefix, kPacketBytes));
  aesgcm::InitializationVector iv{};
  uint64_t counter = 0;
  for (auto _ : state) {
    NextIv(iv, counter);
    unsigned long len = 0;
    const unsigned long need = aesgcm::ciphertext_size_estimate_e2ee(kPrefix, kPacketBytes);
    benchmark::DoNotOptimize(need);
    aesgcm::encrypt_and_package_e2ee(kPrefix, out.data(), &len, d.plaintext.data(), kPacketBytes,
                                     key, iv, kGeneration);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetPacketCounters(state);
}

template <typename KeyArg>
void BM_UnpackageE2ee(benchmark::State& state) {
  CompareWith(state, "BM_RawEvpDecrypt");
  const Data& d = TheData();
  aesgcm::InitializationVector iv{};
  iv[0] = 9;
  std::vector<uint8_t> package(aesgcm::ciphertext_size_estimate_e2ee(kPrefix, kPacketBytes));
  unsigned long package_len = 0;
  aesgcm::encrypt_and_package_e2ee(kPrefix, package.data(), &package_len, d.plaintext.data(),
                                   kPacketBytes, d.key, iv, kGeneration);
  package.resize(package_len);

  KeyArg key(d.key);
  std::vector<uint8_t> out(kPacketBytes);
  for (auto _ : state) {
    const unsigned long need =
        aesgcm::plaintext_size_estimate(kPrefix, package.data(), package.size());
    benchmark::DoNotOptimize(need);
    unsigned long len = 0;
    aesgcm::decrypt_package(kPrefix, out.data(), &len, package.data(), package.size(), key);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetPacketCounters(state);
}

template <typename KeyArg>
void BM_PackageConfmgr(benchmark::State& state) {
  CompareWith(state, "BM_RawEvpEncryptNoAad");
  const Data& d = TheData();
  KeyArg key(d.key);
  std::vector<uint8_t> out(aesgcm::ciphertext_size_estimate_e2ee_confmgr(kPacketBytes));
  aesgcm::InitializationVector iv{};
  uint64_t counter = 0;
  for (auto _ : state) {
    NextIv(iv, counter);
    unsigned long len = 0;
    aesgcm::encrypt_and_package_e2ee_confmgr(out.data(), &len, d.plaintext.data(), kPacketBytes,
                                             key, iv);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetPacketCounters(state);
}

template <typename KeyArg>
void BM_UnpackageConfmgr(benchmark::State& state) {
  CompareWith(state, "BM_RawEvpDecryptNoAad");
  const Data& d = TheData();
  aesgcm::InitializationVector iv{};
  iv[0] = 9;
  std::vector<uint8_t> package(aesgcm::ciphertext_size_estimate_e2ee_confmgr(kPacketBytes));
  unsigned long package_len = 0;
  aesgcm::encrypt_and_package_e2ee_confmgr(package.data(), &package_len, d.plaintext.data(),
                                           kPacketBytes, d.key, iv);
  package.resize(package_len);

  KeyArg key(d.key);
  std::vector<uint8_t> out(kPacketBytes);
  for (auto _ : state) {
    unsigned long len = 0;
    aesgcm::decrypt_package_confmgr(out.data(), &len, package.data(), package.size(), key);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetPacketCounters(state);
}

BENCHMARK(BM_RawEvpEncrypt);
BENCHMARK_TEMPLATE(BM_PackageE2ee, aesgcm::PreparedKey);
BENCHMARK_TEMPLATE(BM_PackageE2ee, SecretKey);
BENCHMARK(BM_RawEvpDecrypt);
BENCHMARK_TEMPLATE(BM_UnpackageE2ee, aesgcm::PreparedKey);
BENCHMARK_TEMPLATE(BM_UnpackageE2ee, SecretKey);
BENCHMARK(BM_RawEvpEncryptNoAad);
BENCHMARK_TEMPLATE(BM_PackageConfmgr, aesgcm::PreparedKey);
BENCHMARK(BM_RawEvpDecryptNoAad);
BENCHMARK_TEMPLATE(BM_UnpackageConfmgr, aesgcm::PreparedKey);

}  // namespace
