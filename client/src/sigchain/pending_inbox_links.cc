#include "sigchain/pending_inbox_links.h"

#include "runtime/global_context.h"
#include "sigchain/sigchain_inbox.h"

namespace jexobase {

PendingInboxLinks::~PendingInboxLinks() = default;

void PendingInboxLinks::Add(const raradiver::v1::LinkGeneric& link,
                            const user_sigchain::State& state) {
  links_.emplace_back(link, state.Clone());
}

void PendingInboxLinks::ShowTo(const std::shared_ptr<Context>& ctx,
                               const GlobalContext* gctx) const {
  if (links_.empty()) return;
  SigchainInbox* inbox = gctx->GetSigchainInbox();
  for (const auto& [link, state] : links_) inbox->ObserveLink(ctx, link, *state);
}

}  // namespace jexobase
