#pragma once

// A user of the forged account of ForgedSideChains as the key server
// answers for it, and the users of other accounts a device stores beside
// it: shared by the loader tests and the chain benchmarks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "raradiver/v1/raradiver_p2.pb.h"
#include "sigchain/load_user_arg.h"
#include "support/chain_forge.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"

namespace jexobase {
class Context;
class GlobalContext;
class SigchainStorage;
namespace user_sigchain {
class State;
}
}  // namespace jexobase

namespace jexobase::testing {

// The links as the server sends them.
void AddLinks(google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric>* field,
              const std::vector<ForgedLink>& links, size_t from = 0, size_t to = SIZE_MAX);

// The e-mail, account and ADN chains of `uid`, as the own user's loads ask.
LoadUserArg AllChains(const std::string& uid);

// A member of the account of ForgedSideChains: a root with the account's
// e-mail address, a rename and the account change (seqno 3) that the
// membership chain's member record names; the side chains agree with it.
struct AccountMember {
  // Generation 1 is ForgePuk(`puk_seed`).
  explicit AccountMember(const std::string& uid, uint8_t puk_seed = 1);

  // Appends a settings link of `value` to the account chain.
  void AddAccountSettings(int64_t value);
  // Appends a rename to the user chain.
  void AddUserLink();
  // Appends an owner change naming the member again to the e-mail chain, and
  // the user link whose e-mail details name it.
  void AddEmailLink();
  // The user chain and, with `sides`, the account, ADN, e-mail chains and
  // the membership chain up to its member change.
  raradiver::v1::GetSigchainResponse Answer(bool sides = true) const;
  // The answer with the account chain cut after `account_seqno` links.
  raradiver::v1::GetSigchainResponse AnswerAtAccountSeqno(size_t account_seqno) const;

  UserChainForger forger;
  ForgeDevice first = MakeForgeDevice(0x41);
  std::vector<ForgedLink> user;
  ForgedSideChains sides;
};

// Stores the records and tail rows of the users "other-<from>" up to
// "other-<to - 1>", each of an account of its own, as their loads leave
// them: copies of `member` whose account, ADN and e-mail chains no other
// user's record attaches.
void StoreUsersOfOtherAccounts(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                               const user_sigchain::State& member, size_t from, size_t to);

// Deletes the stored tail row of the account chain of ForgedSideChains, as
// a device holds none before that chain's first load.
void ForgetTheAccountTail(const std::shared_ptr<Context>& ctx, GlobalContext* gctx);

}  // namespace jexobase::testing
