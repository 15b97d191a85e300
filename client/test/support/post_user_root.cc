/*
 * Posts a user's root after preparing the e-mail chain it refers to. The forged chain is stored
 * and assigned to the user first, so that it can be served once the root names it.
 */
#include "support/post_user_root.h"

#include <memory>
#include <optional>

#include "api/device_type.h"
#include "keymaterial/email/normal_email_details.h"
#include "runtime/global_context.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"
#include "support/fake_chain_storage.h"
#include "support/forged_side_chains.h"
#include "support/proto_user_id.h"

namespace jexobase::testing {

void PostUserRoot(FakeChainStorage& store, GlobalContext& gctx, const std::shared_ptr<Context>& ctx,
                  const std::string& name) {
  const std::string uid = gctx.GetUID();
  const ForgedSideChains sides = MakeForgedSideChains(uid);
  store.PutChain(ChainType::EMAIL, ForgedSideChains::kEmail, sides.email);
  store.AssignSideChains(uid, {"", "", ForgedSideChains::kEmail});
  // The root's e-mail details take their size from the same forged chain that was stored above, so
  // the two agree.
  User(&gctx, std::make_unique<user_sigchain::State>(Uid(uid), true))
      .PostRoot(ctx, {name, DeviceType::DESKTOP},
                NormalEmailDetails(ForgedSideChains::kEmail, sides.email.size()), std::nullopt);
}

}  // namespace jexobase::testing
