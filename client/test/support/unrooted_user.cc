#include "support/unrooted_user.h"

#include "core/chain_type.h"
#include "support/fake_chain_storage.h"
#include "support/forged_side_chains.h"

namespace jexobase::testing {

void ServeUnrootedUser(FakeChainStorage& store, const std::string& uid) {
  const ForgedSideChains sides = MakeForgedSideChains(uid);
  store.PutChain(ChainType::EMAIL, ForgedSideChains::kEmail, sides.email);
  store.AssignSideChains(uid, {"", "", ForgedSideChains::kEmail});
  store.PutChain(ChainType::USER, uid, {});
  FakeChainStorage::ServeSwitches switches;
  switches.serve_posted_boxes = true;
  store.SetServeSwitches(switches);
}

}  // namespace jexobase::testing
