#include "sigchain/pending_inbox_links.h"

#include "runtime/global_context.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user_builder.h"

namespace jexobase {

PendingInboxLinks::~PendingInboxLinks() = default;

void PendingInboxLinks::Add(const raradiver::v1::LinkGeneric& link,
                            const user_sigchain::State& state) {
  if (!replayed_) replayed_ = state.Clone();
  links_.push_back(&link);
}

void PendingInboxLinks::ShowTo(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx) {
  if (links_.empty()) return;
  gctx->GetSigchainInbox()->ObserveLinks(ctx, [this](const LinkVisitor& visit) {
    for (const raradiver::v1::LinkGeneric* link : links_) {
      // The append that verified the link in this answer already ran every
      // hook a fetched link goes through; this one only rebuilds its state.
      user_builder::Builder::append_link_internal(*replayed_, *link);
      visit(*link, *replayed_);
    }
  });
  links_.clear();
  replayed_.reset();
}

}  // namespace jexobase
