// The seeds of the fuzzer over what another instance answers a user load
// with: single and batch answers, and key-server answers for the report.

#include <string>

#include "core/client_exception.h"
#include "fuzz_seeds.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "sigchain/user_load_answers.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"

namespace jexobase::fuzz_seeds {

using namespace testing;

Seeds IPCUserAnswerSeeds() {
  Seeds seeds;
  client::LoadUserRPCResponse own = Answer(AliceState());
  own.mutable_user()->mutable_other_chains()->mutable_account_chain()->set_settings(23);
  own.mutable_signed_attestation()->set_serialized(Attestation().SerializeAsString());
  seeds["own_user"] = own.SerializeAsString();
  client::LoadUserRPCResponse broken = Answer(AliceState());
  broken.mutable_signed_attestation()->set_serialized("\xff\xff");
  seeds["unparsable_attestation"] = broken.SerializeAsString();
  client::LoadUserBatchRPCResponse batch;
  (*batch.mutable_resp())["bob"] = UserEntry("bob", true);
  (*batch.mutable_resp())["carol"] = UserEntry("carol", false);
  (*batch.mutable_resp())["dave"] =
      ErrorEntry(ClientException(26, "dave is gone", static_cast<InternalErrorExtendedCode>(45))
                     .ToErrorDesc());
  seeds["batch_with_error"] = batch.SerializeAsString();
  // Key-server answers for the report: every chain and both kinds of box,
  // and a user link whose inner link does not parse.
  ForgedValidUserChain chain = MakeForgedValidUserChain();
  raradiver::v1::GetSigchainResponse chains;
  for (const auto& link : chain.links) *chains.add_user_chain() = link.link;
  *chains.add_user_chain() =
      chain.forger.Forge(chain.forger.Rename(chain.first, "renamed", 1)).link;
  AddSideChainLinks(MakeForgedSideChains(chain.forger.uid()), chains);
  raradiver::v1::UserKeyBox& puk_box = *chains.add_puk_seeds();
  puk_box.mutable_ad()->mutable_g()->set_generation(1);
  puk_box.mutable_sender_key()->set_key_bytes("\x01\x02\x03\x04");
  raradiver::v1::UserKeyBox& escrow_box = *chains.add_puk_seeds();
  escrow_box.mutable_escrow_ad()->mutable_escrowed_user_seqno()->set_seqno(3);
  seeds["report_chains"] = chains.SerializeAsString();
  raradiver::v1::GetSigchainResponse unparsable;
  *unparsable.add_user_chain() = chain.links.at(1).link;
  unparsable.mutable_user_chain(0)->set_inner("\xff\xff");
  seeds["report_unparsable_inner_link"] = unparsable.SerializeAsString();
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
