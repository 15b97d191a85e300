// Writes the seeds of the answer fuzzer (fuzz/corpus/sigchain_response/)
// when JEXO_SIGCHAIN_RESPONSE_FUZZ_SEEDS names a directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "raradiver/v1/raradiver_p2.pb.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;

// Collects the answers in a map from seed name to message and, at the end, writes each one
// serialized to a file of that name. The richer seeds start as copies of earlier ones, so the
// blocks must keep their order: a seed copied before it is filled would be copied empty.
TEST(SigchainResponseSeeds, WriteFuzzSeeds) {
  const char* dir = std::getenv("JEXO_SIGCHAIN_RESPONSE_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "set JEXO_SIGCHAIN_RESPONSE_FUZZ_SEEDS to write the seeds";
  // The fuzzer's held user is this chain of "fuzz-user".
  ForgedValidUserChain chain = MakeForgedValidUserChain();
  std::map<std::string, v1::GetSigchainResponse> seeds;
  for (const ForgedLink& link : chain.links) *seeds["whole_chain"].add_user_chain() = link.link;
  // Goes into its seed alone, without the links it follows.
  const ForgedLink rename = chain.forger.Forge(chain.forger.Rename(chain.first, "renamed", 1));
  *seeds["next_link"].add_user_chain() = rename.link;
  // Inserting into a std::map leaves references valid, so this one survives the lookups below.
  v1::GetSigchainResponse& sides = seeds["side_chains"];
  sides = seeds["whole_chain"];
  const ForgedSideChains side = MakeForgedSideChains(chain.forger.uid());
  for (const ForgedLink& link : side.account) *sides.add_account_chain() = link.link;
  for (const ForgedLink& link : side.adn) *sides.add_adn_chain() = link.link;
  for (const ForgedLink& link : side.email) *sides.add_email_chain() = link.link;
  for (const ForgedLink& link : side.membership) *sides.add_membership_chain() = link.link;
  v1::GetSigchainResponse& boxes = seeds["boxes"];
  boxes = seeds["whole_chain"];
  *boxes.add_puk_seeds() = SealPukSeedBox(ForgePuk(2).seed, PukBoxAd(2), ForgeBoxDeviceKey(0x50),
                                          ForgeBoxDeviceKey(0x51).PublicEncryptionKey());
  *boxes.add_puk_seeds() =
      SealEscrowBox(ForgeBoxDeviceKey(0x52), EscrowBoxAd(3), ForgeBoxDeviceKey(0x50),
                    ForgeBoxDeviceKey(0x53).PublicEncryptionKey());
  seeds["attestation"] = seeds["next_link"];
  // Three bytes of protobuf wire format: 0x0a is field 1, length-delimited (1 << 3 | 2), 0x01 its
  // length, then the letter x, which is no hex digit and so ends the escape.
  seeds["attestation"].mutable_signed_attestation()->set_serialized("\x0a\x01x");
  for (const auto& [name, response] : seeds) {
    // Binary mode keeps 0x0a bytes from being translated as newlines. The directory must exist
    // already, since ofstream creates only the file.
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << response.SerializeAsString();
  }
}

}  // namespace
}  // namespace jexobase::testing
