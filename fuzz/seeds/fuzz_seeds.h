#pragma once

// The writers of the fuzz targets' seed corpora: each makes its target's
// seeds, by name, from the test fixtures that build the real values.

#include <map>
#include <string>

namespace jexobase::fuzz_seeds {

// Seed name to the bytes of the seed.
using Seeds = std::map<std::string, std::string>;

Seeds EmailManifestSeeds();
Seeds EmailMetadataSeeds();
Seeds EmailPieceSeeds();
Seeds EmailSessionSeeds();
Seeds InboxRecordSeeds();
Seeds IatVerifySeeds();
Seeds IdpDetailsSeeds();
Seeds IdpDiscoverySeeds();
Seeds IPCExchangeSeeds();
Seeds IPCUserAnswerSeeds();
Seeds KeyServerAnswerSeeds();
Seeds LplChainWalkSeeds();
Seeds McmKeyMessageSeeds();
Seeds MeetingIdentitySeeds();
Seeds MerkleRefreshNoticeSeeds();
Seeds Phase2DeviceKeyRecordSeeds();
Seeds PhoneRunnerSeeds();
Seeds SecretStoreRecordSeeds();
Seeds SigchainLinkSeeds();
Seeds SigchainResponseSeeds();
Seeds UserStateSeeds();

}  // namespace jexobase::fuzz_seeds
