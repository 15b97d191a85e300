#pragma once

// The own chain's links of one key-server answer, held until the whole
// answer has passed its checks. The inbox takes a seqno it has seen as dealt
// with: shown a link of an answer that is then refused, it would ignore the
// different link the server serves at that seqno next.
//
// Only the state the first link was appended to is copied; the states the
// inbox is shown are made again by appending the links once more. Copying
// the state after every link would hold a copy per link of a state that
// grows with every link: memory quadratic in the length of a padded chain.

#include <memory>
#include <vector>

#include "raradiver/v1/link_envelope.pb.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase {

class Context;
class GlobalContext;

class PendingInboxLinks {
 public:
  PendingInboxLinks() = default;
  ~PendingInboxLinks();

  PendingInboxLinks(const PendingInboxLinks&) = delete;
  PendingInboxLinks& operator=(const PendingInboxLinks&) = delete;

  // Keeps `link`, which is about to be appended to `state`. The link is not
  // copied: it must outlive ShowTo.
  void Add(const raradiver::v1::LinkGeneric& link, const user_sigchain::State& state);
  // Appends every link kept again, in order, and shows each with the state
  // it leaves to the signed-in user's inbox, all as one batch that the inbox
  // saves once; the errors of both pass through. Once only.
  void ShowTo(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx);

 private:
  std::unique_ptr<user_sigchain::State> replayed_;
  std::vector<const raradiver::v1::LinkGeneric*> links_;
};

}  // namespace jexobase
