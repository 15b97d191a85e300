#pragma once

// What one instance answers another's user loads with: alice's own chain,
// an attestation, single answers and the entries of a batch answer. Shared
// by the load tests and the writer of the answer fuzzer's seeds.

#include <string>

#include "client/rpc_requests.pb.h"
#include "client/sigchains.pb.h"
#include "core/error_desc.h"
#include "ipc/rpc_error_export.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "sigchain/user_state_fixture.h"
#include "support/forged_puk.h"

namespace jexobase::testing {

// Alice's own chain at seqno 2 with two devices and the seed of generation 1.
inline client::UserChainState AliceState() {
  client::UserChainState state =
      UserChain({{1, std::string(16, 'a'), 1}, {2, std::string(16, 'b'), 2}});
  AddPuk(state, ForgePuk(0x31), 1);
  AddLinkHashes(state, 2);
  return state;
}

inline raradiver::v1::SignedIDPAttestation Attestation() {
  raradiver::v1::SignedIDPAttestation attestation;
  attestation.mutable_attestation()->set_token("idsnapshot+jwt token");
  return attestation;
}

inline client::LoadUserRPCResponse Answer(const client::UserChainState& state) {
  client::LoadUserRPCResponse answer;
  *answer.mutable_user() = state;
  return answer;
}

inline client::LoadUserErrorOrResult ErrorEntry(const ErrorDesc& error) {
  client::LoadUserErrorOrResult entry;
  entry.set_is_error(true);
  entry.set_payload(ipc_exim::ErrorDescToRPCError(error).SerializeAsString());
  return entry;
}

inline client::LoadUserErrorOrResult UserEntry(const std::string& uid, bool flag_present) {
  client::UserChainState state = AliceState();
  state.mutable_user_id()->set_uid(uid);
  state.set_is_self(false);
  client::LoadUserErrorOrResult entry;
  if (flag_present) entry.set_is_error(false);
  entry.set_payload(Answer(state).SerializeAsString());
  return entry;
}

}  // namespace jexobase::testing
