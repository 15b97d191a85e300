// Media crypto of a meeting: Encrypt and Decrypt of 1200-byte packets through
// the stand-alone media crypto object, with its key, session key and key
// schedule already cached, against the raw OpenSSL EVP AES-256-GCM loop with
// its key schedule done once, in the same run. The difference is what the
// object adds per packet: the scheduler, key table, IV and cache lookups and
// the packet framing. And the boxing of one rekey pass, a meeting seed for
// each of N participants, against the same boxes made straight from
// libsodium and OpenSSL. And a leader's whole rekey pass over N participants
// whose key packs it has cached, against those N raw boxes. And a follower's
// chain update, 100 links of N participants walked, checked and played back
// from an in-memory host, against the floor of that work (the heartbeat's
// signature, inflating, parsing and hashing the links), and the floor
// against the WOOF hashes of the same states.
// Run on a Release build.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_baseline.h"
#include "client/meeting_crypto.pb.h"
#include "core/protocol_constants.h"
#include "lpl_chain_follower.h"
#include "meeting/meeting_crypto_sa_e2ee.h"
#include "meeting/meeting_seed_box.h"
#include "raw_evp_aes_gcm.h"
#include "raw_meeting_seed_box.h"
#include "rekeying_leader.h"
#include "util/sig_material_hashes.h"
#include "zududur/cpp/media_package.h"
#include "zududur/cpp/woof/woof_digest.h"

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

// One rekey pass's boxing: a seed for each of N recipients, each under the
// secret it shares with the leader, against the same work straight from
// libsodium and OpenSSL.
struct SeedRecipients {
  explicit SeedRecipients(int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      auto pair = raw_meeting_seed_box::NewPair();
      jexobase::jexobox::encryption::asymmetric::PublicKey typed{};
      typed[0] = 1;
      typed[1] = 3;
      std::copy(pair.public_key.begin(), pair.public_key.end(), typed.begin() + 2);
      raw.push_back(pair);
      keys.push_back(typed);
      participants.emplace_back(jexobase::MeetingUserID{0x20, static_cast<uint8_t>(i)},
                                static_cast<unsigned long>(i), "hw",
                                jexobase::ParticipantProfile{});
    }
  }
  std::vector<raw_meeting_seed_box::RawPair> raw;
  std::vector<jexobase::jexobox::encryption::asymmetric::PublicKey> keys;
  std::vector<jexobase::MeetingParticipant> participants;
};

// A serialised MeetingSeed with a challenge, as a rekey pass boxes it.
std::vector<uint8_t> SeedPlaintext() { return std::vector<uint8_t>(32 + 2 + 3 + 2 + 2 + 18, 0x33); }

const jexobase::MeetingDesc kBenchMeeting{"bench-meeting", "bench-meeting-uuid",
                                          jexobase::MeetingType::MASTER};
const jexobase::MeetingParticipant kBenchLeader{jexobase::MeetingUserID{0x10, 0x01}, 1, "hw-l",
                                                jexobase::ParticipantProfile{}};

void BM_RawSeedBoxes(benchmark::State& state) {
  const SeedRecipients recipients(state.range(0));
  const auto leader = raw_meeting_seed_box::NewPair();
  const auto plaintext = SeedPlaintext();
  const std::array<uint8_t, 32> meta{};
  std::vector<uint8_t> box;
  for (auto _ : state) {
    for (const auto& recipient : recipients.raw) {
      raw_meeting_seed_box::Seal(
          leader.secret_key, recipient.public_key, jexobase::CtxStrDeriveEncryptionKeyMeetingSeed,
          raw_meeting_seed_box::AssociatedData(jexobase::CtxStrEncryptionKeyMeetingSeed, meta),
          plaintext, box);
      benchmark::DoNotOptimize(box.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SealMeetingSeeds(benchmark::State& state) {
  CompareWith(state, ("BM_RawSeedBoxes/" + std::to_string(state.range(0))).c_str());
  const SeedRecipients recipients(state.range(0));
  const auto leader = jexobase::Curve25519KeyPair::KeyGen();
  const auto plaintext = SeedPlaintext();
  for (auto _ : state) {
    for (size_t i = 0; i < recipients.keys.size(); ++i) {
      const auto box = jexobase::sealMeetingSeed(
          leader, recipients.keys[i],
          jexobase::meetingSeedMetaHash(kBenchMeeting, kBenchLeader, recipients.participants[i]),
          plaintext);
      benchmark::DoNotOptimize(box.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A steady-state pass: the board read, the next generation's write, the
// challenges, and per participant the cached pack, the participant list's
// checks, the box and its post. The set-up is made once per size, so the
// iterations are fixed.
void BM_Rekey(benchmark::State& state) {
  CompareWith(state, ("BM_RawSeedBoxes/" + std::to_string(state.range(0))).c_str());
  RekeyingLeader leader(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) leader.Rekey();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

constexpr std::size_t kChainLinks = 100;

// The follower of a chain of kChainLinks links of `members` members, made
// once and shared by the benchmarks of that size: a large one takes seconds
// to make. Kept for the whole run, so that repetitions may be interleaved.
LplChainFollower& ChainFollower(std::int64_t members) {
  static std::map<std::int64_t, std::unique_ptr<LplChainFollower>> followers;
  std::unique_ptr<LplChainFollower>& follower = followers[members];
  if (!follower) {
    follower = std::make_unique<LplChainFollower>(kChainLinks, static_cast<std::size_t>(members));
  }
  return *follower;
}

std::string WithMembers(const char* name, const benchmark::State& state) {
  return std::string(name) + "/" + std::to_string(state.range(0));
}

// The one hash per link that the follower's check computes, alone.
void BM_WoofHashLinkStates(benchmark::State& state) {
  const LplChainFollower& follower = ChainFollower(state.range(0));
  for (auto _ : state) {
    for (const client::LPLState& link_state : follower.States()) {
      benchmark::DoNotOptimize(jexobase::WoofDigest(link_state));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kChainLinks));
}

// The work no follower can skip: the heartbeat's signature, and per link
// inflating, parsing and the hash check.
void BM_ChainUpdateFloor(benchmark::State& state) {
  CompareWith(state, WithMembers("BM_WoofHashLinkStates", state).c_str());
  const LplChainFollower& follower = ChainFollower(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(follower.Floor());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kChainLinks));
}

// The heartbeat's signature; per link the host read, inflating, parsing,
// the hash and annex checks and the playback of its members from the cached
// key packs; once per update the key-pack warm-up, the list report and the
// hand-over to the host's sender.
void BM_ChainUpdate(benchmark::State& state) {
  CompareWith(state, WithMembers("BM_ChainUpdateFloor", state).c_str());
  LplChainFollower& follower = ChainFollower(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(follower.Update());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kChainLinks));
}

// The fastest of the repetitions: the one least slowed by other work.
double Fastest(const std::vector<double>& times) {
  return *std::min_element(times.begin(), times.end());
}

// Members per link (the first leads).
BENCHMARK(BM_WoofHashLinkStates)->Arg(10)->Arg(100)->Arg(1000)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ChainUpdateFloor)->Arg(10)->Arg(100)->Arg(1000)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ChainUpdate)->Arg(10)->Arg(100)->Arg(1000)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_RawSeedBoxes)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_SealMeetingSeeds)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_Rekey)->Arg(10)->Iterations(500);
BENCHMARK(BM_Rekey)->Arg(100)->Iterations(100);
BENCHMARK(BM_Rekey)->Arg(1000)->Iterations(20);
BENCHMARK(BM_RawEvpEncrypt);
BENCHMARK(BM_Encrypt);
BENCHMARK(BM_RawEvpDecrypt);
BENCHMARK(BM_Decrypt);

}  // namespace
