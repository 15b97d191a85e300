/*
 * Supplies the base inbox with storage backed by the local database.
 */
#include "sigchain/local_sigchain_inbox.h"

#include <memory>

#include "sigchain/local_sigchain_inbox_storage.h"

namespace jexobase {

// Reads no record yet: the storage loads it on first need.
LocalSigchainInbox::LocalSigchainInbox(GlobalContext* gctx)
    : SigchainInbox(gctx, std::make_unique<LocalSigchainInboxStorage>(gctx)) {}

}  // namespace jexobase
