#pragma once

#include <cstdint>
#include <string>

namespace jexobase {
class GlobalContext;
}

namespace jexobase::testing {

// Counts the writes (inserts and updates) of one key of a key-value table of
// the user's database while it is alive: the test that a path saves a record
// once, not once per item it handles. Triggers and the counter live in the
// connection's TEMP schema, so the database file is not changed. One at a
// time per connection.
class KVRowWriteCount {
 public:
  KVRowWriteCount(const GlobalContext& gctx, const std::string& table, const std::string& key);
  ~KVRowWriteCount();

  KVRowWriteCount(const KVRowWriteCount&) = delete;
  KVRowWriteCount& operator=(const KVRowWriteCount&) = delete;

  std::uint64_t Count() const;

 private:
  const GlobalContext& gctx_;
};

}  // namespace jexobase::testing
