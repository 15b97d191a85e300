#pragma once

// The own chain's links of one key-server answer, each with the chain state
// it left, held until the whole answer has passed its checks. The inbox
// takes a seqno it has seen as dealt with: shown a link of an answer that is
// then refused, it would ignore the different link the server serves at
// that seqno next.

#include <memory>
#include <utility>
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

  // Keeps the link and a copy of the state just appended.
  void Add(const raradiver::v1::LinkGeneric& link, const user_sigchain::State& state);
  // Shows every link kept, in order, to the signed-in user's inbox; its
  // errors pass through.
  void ShowTo(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx) const;

 private:
  std::vector<std::pair<raradiver::v1::LinkGeneric, std::unique_ptr<user_sigchain::State>>> links_;
};

}  // namespace jexobase
