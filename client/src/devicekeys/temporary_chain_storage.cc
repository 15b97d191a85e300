#include "devicekeys/temporary_chain_storage.h"

#include <memory>

#include "runtime/global_context.h"
#include "sigchain/local_sigchain_inbox.h"

namespace jexobase {

namespace {
const char* const kInMemory = ":memory:";
}  // namespace

TemporaryChainStorage::TemporaryChainStorage(GlobalContext& gctx) : gctx_(gctx) {
  try {
    if (!gctx_.HasDBConn()) {
      gctx_.setDB(nullptr, kInMemory);
      added_db_ = true;
    }
    if (!gctx_.HasSigchainInbox()) {
      gctx_.setSigchainInbox(std::make_unique<LocalSigchainInbox>(&gctx_));
      added_inbox_ = true;
    }
  } catch (...) {
    remove();
    throw;
  }
}

TemporaryChainStorage::~TemporaryChainStorage() { remove(); }

void TemporaryChainStorage::remove() {
  if (added_inbox_) gctx_.setSigchainInbox(nullptr);
  if (added_db_) gctx_.ClearDBConn();
  added_inbox_ = added_db_ = false;
}

}  // namespace jexobase
