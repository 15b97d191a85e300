// The key-server answer fuzzer's seeds, over its held user: the chain of
// "fuzz-user", its next link, its side chains, both kinds of box and an
// attestation.

#include <map>
#include <string>

#include "fuzz_seeds.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"

namespace jexobase::fuzz_seeds {

namespace v1 = raradiver::v1;
using namespace testing;

Seeds SigchainResponseSeeds() {
  ForgedValidUserChain chain = MakeForgedValidUserChain();
  std::map<std::string, v1::GetSigchainResponse> responses;
  for (const ForgedLink& link : chain.links) *responses["whole_chain"].add_user_chain() = link.link;
  const ForgedLink rename = chain.forger.Forge(chain.forger.Rename(chain.first, "renamed", 1));
  *responses["next_link"].add_user_chain() = rename.link;
  v1::GetSigchainResponse& sides = responses["side_chains"];
  sides = responses["whole_chain"];
  AddSideChainLinks(MakeForgedSideChains(chain.forger.uid()), sides);
  v1::GetSigchainResponse& boxes = responses["boxes"];
  boxes = responses["whole_chain"];
  *boxes.add_puk_seeds() = SealPukSeedBox(ForgePuk(2).seed, PukBoxAd(2), ForgeBoxDeviceKey(0x50),
                                          ForgeBoxDeviceKey(0x51).PublicEncryptionKey());
  *boxes.add_puk_seeds() =
      SealEscrowBox(ForgeBoxDeviceKey(0x52), EscrowBoxAd(3), ForgeBoxDeviceKey(0x50),
                    ForgeBoxDeviceKey(0x53).PublicEncryptionKey());
  responses["attestation"] = responses["next_link"];
  responses["attestation"].mutable_signed_attestation()->set_serialized("\x0a\x01x");
  Seeds seeds;
  for (const auto& [name, response] : responses) seeds[name] = response.SerializeAsString();
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
