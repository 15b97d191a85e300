#include "devicekeys/temporary_chain_storage.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/user_db.h"
#include "runtime/global_context.h"
#include "sigchain/local_sigchain_inbox.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

// One key, read as the device key of the database it opens.
class FixedKey {
 public:
  explicit FixedKey(const DeviceKey& key) : key_(key) {}
  std::optional<DeviceKey> GetDeviceKeyAllowNone() const { return key_; }

 private:
  const DeviceKey& key_;
};

}  // namespace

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
    remove();
    throw;
  }
}

TemporaryChainStorage::~TemporaryChainStorage() { remove(); }

void TemporaryChainStorage::openDB(const std::string& cache_dir,
                                   const std::vector<const DeviceKey*>& keys) {
  const db::UserDBLocation location = gctx_.UserDBLocationIn(cache_dir);
  // A rotation that stopped after the rekey left the file under its new key.
  const DeviceKey* chosen = keys.front();
  for (const DeviceKey* key : keys) {
    std::vector<uint8_t> derived = db::UserDBKey(*key);
    const jexobox::util::BytesWiper wipe_derived{&derived};
    if (db::UserDBReadsUnder(location, derived)) {
      chosen = key;
      break;
    }
  }
  const FixedKey read(*chosen);
  gctx_.setDB(&read, cache_dir);
  added_db_ = true;
}

void TemporaryChainStorage::KeepUnder(const DeviceKey& key) {
  std::vector<uint8_t> derived = db::UserDBKey(key);
  const jexobox::util::BytesWiper wipe_derived{&derived};
  gctx_.GetDBConn()->Rekey(derived);
}

void TemporaryChainStorage::remove() {
  if (added_inbox_) gctx_.setSigchainInbox(nullptr);
  if (added_db_) gctx_.ClearDBConn();
  added_inbox_ = added_db_ = false;
}

}  // namespace jexobase
