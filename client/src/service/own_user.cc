/*
 * Loads the signed-in user's chain afresh and decides whether this device has a review to do
 * first. The user id is read from the context at each load. ReviewIsPending judges the User it is
 * given, so pass one just loaded.
 */
#include "service/own_user.h"

#include "runtime/global_context.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"

namespace jexobase {

LoadUserArg LatestOwnUserArg(const GlobalContext& gctx) {
  return LoadUserArg(gctx.GetUID()).SetForceLatest();
}

std::shared_ptr<const User> LoadLatestOwnUser(const std::shared_ptr<Context>& ctx,
                                              const GlobalContext& gctx) {
  return gctx.GetUserLoader()->LoadUser(ctx, LatestOwnUserArg(gctx));
}

bool ReviewIsPending(const std::shared_ptr<Context>& ctx, const GlobalContext& gctx,
                     const User& user) {
  if (!user.IsStable(gctx.GetJBDeviceID())) return true;
  return gctx.GetSigchainInbox()->HasUnreads(ctx);
}

}  // namespace jexobase
