#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/contextified.h"

namespace jexobase {

class Context;

namespace localstorage {

// State that must survive: chain tails, the identity-change inbox, notices.
inline const std::string KVStorePermanent = "kv_store_permanent";
// Data that can be fetched again: verified chains, groups by e-mail.
inline const std::string KVStoreCache = "kv_store_cache";

// Byte values under text keys in one table of the user's encrypted database.
// No cache, expiry or lock of its own: each operation is one statement on
// the connection the user's context holds at that moment, so a replaced
// connection is picked up without rebuilding the store. A read-modify-write
// sequence that must be atomic is the caller's to serialise.
class SQLiteKVStore : public Contextified {
 public:
  // Creates the table when missing. The table name must be a plain SQL
  // identifier (letters, digits, '_'; not starting with a digit), else
  // db::Error. The context is not owned and must outlive the store.
  SQLiteKVStore(GlobalContext* gctx, const std::string& table);
  ~SQLiteKVStore() override;

  // Inserts the record or replaces its value; mtime becomes the current time
  // either way. An empty value is stored as a zero-length blob.
  void Set(const std::shared_ptr<Context>& ctx, const std::string& key,
           const std::vector<uint8_t>& value) const;
  // True with *value replaced by the stored bytes; false, *value untouched,
  // when the key has no record. Any database failure throws.
  bool Get(const std::shared_ptr<Context>& ctx, const std::string& key,
           std::vector<uint8_t>* value) const;
  // Deleting a missing key is no error.
  void Delete(const std::shared_ptr<Context>& ctx, const std::string& key) const;
  // Refreshes mtime of the record.
  void Access(const std::shared_ptr<Context>& ctx, const std::string& key) const;
  // The keys that begin with `prefix`, in key order.
  std::vector<std::string> KeysWithPrefix(const std::shared_ptr<Context>& ctx,
                                          const std::string& prefix) const;
  // The keys that begin with `prefix` and hold exactly `value`, in key
  // order: one statement, however many records the table holds.
  std::vector<std::string> KeysWithPrefixHolding(const std::shared_ptr<Context>& ctx,
                                                 const std::string& prefix,
                                                 const std::vector<uint8_t>& value) const;

 private:
  std::string table_;
};

// The table "kv_store_permanent".
class Permanent : public SQLiteKVStore {
 public:
  explicit Permanent(GlobalContext* gctx) : SQLiteKVStore(gctx, KVStorePermanent) {}
};

// The table "kv_store_cache".
class Cache : public SQLiteKVStore {
 public:
  explicit Cache(GlobalContext* gctx) : SQLiteKVStore(gctx, KVStoreCache) {}
};

}  // namespace localstorage
}  // namespace jexobase
