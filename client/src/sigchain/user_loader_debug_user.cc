#include <gsl/util>
#include <mutex>
#include <string>

#include "core/context.h"
#include "sigchain/sigchain_debug_report.h"
#include "sigchain/user_loader.h"

namespace jexobase {

std::string UserLoader::DebugUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                  const raradiver::v1::SigchainToken& token) {
  const LoadUserArg arg =
      LoadUserArg(uid).SetForceLatest().SetNeedAllChainsAndPreimages().SetSigchainToken(token);
  const auto start = registerOutstandingRequest();
  const auto complete = gsl::finally([&] { completeOutstandingRequest(start, {{uid, arg}}); });
  {
    // In the pending set for the whole fetch, so that Shutdown cancels it
    // instead of waiting on a host that may never answer. A Shutdown that
    // began after the registration may already have cancelled the set:
    // then the fetch is cancelled here, as Shutdown would have done.
    const std::lock_guard<std::mutex> lock(mutex_);
    addCtxToPendingLocked(ctx);
    if (is_shutdown()) ctx->Cancel();
  }
  const auto leave_pending = gsl::finally([&] { removeCtxFromPending(ctx); });
  OptionalRoot root;
  return sigchain_debug_report(uid, fetch(ctx, arg, nullptr, false, root));
}

}  // namespace jexobase
