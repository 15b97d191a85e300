// Writes the seed corpora of the fuzz targets that start from values only
// the library can make (signed links, sealed boxes, encrypted manifests):
//   fuzz_seeds OUT_DIR [corpus...]
// writes OUT_DIR/<corpus>/<seed> for every corpus named, or for all of them;
// with OUT_DIR the tree's fuzz/corpus it refreshes the seeds in place.

#include "fuzz_seeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using namespace jexobase::fuzz_seeds;

// Corpus directory (the target's name without _fuzz) to its writer.
const std::map<std::string, Seeds (*)()> kWriters = {
    {"email_manifest", EmailManifestSeeds},
    {"email_metadata", EmailMetadataSeeds},
    {"email_piece", EmailPieceSeeds},
    {"email_session", EmailSessionSeeds},
    {"inbox_record", InboxRecordSeeds},
    {"iat_verify", IatVerifySeeds},
    {"idp_details", IdpDetailsSeeds},
    {"idp_discovery", IdpDiscoverySeeds},
    {"ipc_exchange", IPCExchangeSeeds},
    {"ipc_user_answer", IPCUserAnswerSeeds},
    {"key_server_answer", KeyServerAnswerSeeds},
    {"lpl_chain_walk", LplChainWalkSeeds},
    {"mcm_key_message", McmKeyMessageSeeds},
    {"meeting_identity", MeetingIdentitySeeds},
    {"merkle_refresh_notice", MerkleRefreshNoticeSeeds},
    {"phase2_device_key_record", Phase2DeviceKeyRecordSeeds},
    {"phone_runner", PhoneRunnerSeeds},
    {"secret_store_record", SecretStoreRecordSeeds},
    {"sigchain_link", SigchainLinkSeeds},
    {"sigchain_response", SigchainResponseSeeds},
    {"user_state", UserStateSeeds},
};

int usage() {
  std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR [corpus...]\ncorpora:");
  for (const auto& [corpus, writer] : kWriters) std::fprintf(stderr, " %s", corpus.c_str());
  std::fprintf(stderr, "\n");
  return 2;
}

bool write(const std::filesystem::path& dir, const Seeds& seeds) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / name, std::ios::binary);
    out << bytes;
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
      return false;
    }
  }
  std::printf("%s: %zu seeds\n", dir.c_str(), seeds.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::filesystem::path out = argv[1];
  std::map<std::string, Seeds (*)()> chosen;
  for (int i = 2; i < argc; ++i) {
    const auto it = kWriters.find(argv[i]);
    if (it == kWriters.end()) return usage();
    chosen.insert(*it);
  }
  if (chosen.empty()) chosen = kWriters;
  for (const auto& [corpus, writer] : chosen) {
    if (!write(out / corpus, writer())) return 1;
  }
  return 0;
}
