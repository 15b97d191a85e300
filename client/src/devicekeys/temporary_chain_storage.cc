/*
 * Fills in whichever of the database connection and inbox the global context lacks, and later
 * takes out only what it added. Two flags record the additions, and one cleanup driven by them
 * serves both the destructor and a constructor that fails.
 */
#include "devicekeys/temporary_chain_storage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/user_db.h"
#include "runtime/global_context.h"
#include "sigchain/local_sigchain_inbox.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

TemporaryChainStorage::TemporaryChainStorage(GlobalContext& gctx, const std::string& cache_dir,
                                             const std::vector<const DeviceKey*>& keys)
    : gctx_(gctx) {
  try {
    if (!gctx_.HasDBConn()) openDB(cache_dir, keys);
    if (!gctx_.HasSigchainInbox()) {
      gctx_.setSigchainInbox(std::make_unique<LocalSigchainInbox>(&gctx_));
      added_inbox_ = true;
    }
  } catch (...) {
    // No destructor runs for a constructor that throws, so a database already added is taken out
    // here.
    remove();
    throw;
  }
}

TemporaryChainStorage::~TemporaryChainStorage() { remove(); }

void TemporaryChainStorage::openDB(const std::string& cache_dir,
                                   const std::vector<const DeviceKey*>& keys) {
  // A rotation that stopped after the rekey left the file under its new key.
  gctx_.setDB(keys, cache_dir);
  // Set only once setDB returned: after a failed open, remove() leaves the context's connection
  // alone.
  added_db_ = true;
}

void TemporaryChainStorage::KeepUnder(const DeviceKey& key) {
  std::vector<uint8_t> derived = db::UserDBKey(key);
  // Declared before the rekey, so the derived key bytes are wiped even when Rekey throws.
  const jexobox::util::BytesWiper wipe_derived{&derived};
  gctx_.GetDBConn()->Rekey(derived);
}

void TemporaryChainStorage::remove() {
  if (added_inbox_) gctx_.setSigchainInbox(nullptr);
  if (added_db_) gctx_.ClearDBConn();
  added_inbox_ = added_db_ = false;
}

}  // namespace jexobase
