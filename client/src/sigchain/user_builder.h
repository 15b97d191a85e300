#pragma once

// Verifies user-chain links fetched from the key server, one at a time in
// chain order, and folds each into the user's chain state.

#include <memory>
#include <optional>

#include "raradiver/v1/link_envelope.pb.h"
#include "sigchain/history_tree_root_and_epoch_record.h"

namespace jexobase {
class Context;
class GlobalContext;
namespace user_sigchain {
class State;
}
}  // namespace jexobase

namespace jexobase::user_builder {

class Builder {
 public:
  // Hashes the link, appends it with the operation of its type, runs the
  // transparency-proof hook and, on the signed-in user's own chain, shows the
  // link and the new state to the signature-chain inbox. A refused link
  // leaves the state as it was; a missing inbox (InternalError 1/70) is
  // reported after the append, which stays.
  static void VerifyAndAppendLink(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                                  user_sigchain::State& state,
                                  const raradiver::v1::LinkGeneric& link,
                                  const std::optional<jtt::HistoryTreeRootAndEpochRecord>& root);
  // The same without the inbox: for a link that is part of an answer still
  // to be checked, whose links the inbox may see only once it is accepted
  // (PendingInboxLinks).
  static void VerifyAndAppend(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                              user_sigchain::State& state, const raradiver::v1::LinkGeneric& link,
                              const std::optional<jtt::HistoryTreeRootAndEpochRecord>& root);

  // The dispatch on the link type alone. A type the user chain does not
  // handle is appended as unsupported when the outer link allows it, and
  // refused with UnsupportedSigchainError otherwise.
  static void append_link_internal(user_sigchain::State& state,
                                   const raradiver::v1::LinkGeneric& link);
};

}  // namespace jexobase::user_builder
