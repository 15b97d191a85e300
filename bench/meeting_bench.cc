// Media crypto of a meeting: Encrypt and Decrypt of 1200-byte packets through
// the stand-alone media crypto object, with its key, session key and key
// schedule already cached, against the raw OpenSSL EVP AES-256-GCM loop with
// its key schedule done once, in the same run. The difference is what the
// object adds per packet: the scheduler, key table, IV and cache lookups and
// the packet framing. Run on a Release build.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_baseline.h"
#include "client/meeting_crypto.pb.h"
#include "meeting/meeting_crypto_sa_e2ee.h"
#include "raw_evp_aes_gcm.h"
#include "zududur/cpp/media_package.h"

namespace {

namespace toolkit = jexobase::jexobox::encryption::symmetric::aesgcm;
using jexobase::aesgcm::StandaloneE2EEMeetingCrypto;
using raw_evp_aes_gcm::Check;

constexpr size_t kPacketBytes = 1200;
constexpr uint32_t kPrefix = 2;
constexpr uint32_t kSelector = 1;
const std::vector<uint8_t> kSender = {0x10, 0x20, 0x30, 0x40};

std::vector<uint8_t> Plaintext() {
  std::vector<uint8_t> bytes(kPacketBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
  return bytes;
}

std::array<uint8_t, 32> AnyKey() {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x5A ^ i);
  return key;
}

// Generation 256 in use under a fixed meeting key.
void Keyed(StandaloneE2EEMeetingCrypto& crypto) {
  client::MeetingCryptoMessage message;
  auto* command = message.mutable_e2ee_mk();
  const auto key = AnyKey();
  command->set_key(std::string(key.begin(), key.end()));
  command->set_generation(256);
  command->set_meeting_id("bench-meeting");
  command->set_meeting_uuid("bench-meeting-uuid");
  const std::string bytes = message.SerializeAsString();
  crypto.MessageFromIMeeting(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size()));
  Check(crypto.GetEncryptGeneration() == 256);
}

const std::array<uint8_t, 4> kGenerationAad = {0, 0, 1, 0};

void BM_RawEvpEncrypt(benchmark::State& state) {
  raw_evp_aes_gcm::EncryptLoop(state, AnyKey(), Plaintext(), kGenerationAad.data(), 4);
}

void BM_RawEvpDecrypt(benchmark::State& state) {
  raw_evp_aes_gcm::DecryptLoop(state, AnyKey(), Plaintext(), kGenerationAad.data(), 4);
}

void BM_Encrypt(benchmark::State& state) {
  CompareWith(state, "BM_RawEvpEncrypt");
  StandaloneE2EEMeetingCrypto crypto(nullptr);
  Keyed(crypto);
  const auto plaintext = Plaintext();
  std::vector<uint8_t> out(toolkit::ciphertext_size_estimate_e2ee(kPrefix, kPacketBytes));
  uint32_t size = 0;
  for (auto _ : state) {
    Check(crypto.Encrypt(out.data(), &size, plaintext.data(), kPacketBytes, kSender.data(),
                         static_cast<uint32_t>(kSender.size()), kSelector, kPrefix));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  raw_evp_aes_gcm::SetPacketCounters(state, kPacketBytes);
}

void BM_Decrypt(benchmark::State& state) {
  CompareWith(state, "BM_RawEvpDecrypt");
  StandaloneE2EEMeetingCrypto crypto(nullptr);
  Keyed(crypto);
  const auto plaintext = Plaintext();
  std::vector<uint8_t> packet(toolkit::ciphertext_size_estimate_e2ee(kPrefix, kPacketBytes));
  uint32_t packet_size = 0;
  Check(crypto.Encrypt(packet.data(), &packet_size, plaintext.data(), kPacketBytes, kSender.data(),
                       static_cast<uint32_t>(kSender.size()), kSelector, kPrefix));
  std::vector<uint8_t> out(kPacketBytes);
  uint32_t size = 0;
  for (auto _ : state) {
    Check(crypto.Decrypt(out.data(), &size, packet.data(), packet_size, kSender.data(),
                         static_cast<uint32_t>(kSender.size()), kSelector, kPrefix));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  raw_evp_aes_gcm::SetPacketCounters(state, kPacketBytes);
}

BENCHMARK(BM_RawEvpEncrypt);
BENCHMARK(BM_Encrypt);
BENCHMARK(BM_RawEvpDecrypt);
BENCHMARK(BM_Decrypt);

}  // namespace
