#pragma once

#include "sigchain/sigchain_inbox.h"

namespace jexobase {

class GlobalContext;

// The inbox of the process that owns the user's database: the facade over a
// LocalSigchainInboxStorage of the same context.
class LocalSigchainInbox : public SigchainInbox {
 public:
  explicit LocalSigchainInbox(GlobalContext* gctx);
};

}  // namespace jexobase
