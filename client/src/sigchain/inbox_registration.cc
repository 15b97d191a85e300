#include "sigchain/inbox_registration.h"

#include "runtime/global_context.h"
#include "sigchain/sigchain_inbox.h"

namespace jexobase::sigchain_inbox {

void InboxRegistration::Register(std::shared_ptr<Context> const& ctx, GlobalContext* gctx) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (registered_) return;
  }
  gctx->GetSigchainInbox()->RegisterHandler(ctx, handler_);
  const std::lock_guard<std::mutex> lock(mutex_);
  registered_ = true;
}

void InboxRegistration::Deregister(std::shared_ptr<Context> const& ctx, GlobalContext* gctx) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!registered_) return;
    registered_ = false;
  }
  gctx->GetSigchainInbox()->DeregisterHandler(ctx, handler_);
}

}  // namespace jexobase::sigchain_inbox
