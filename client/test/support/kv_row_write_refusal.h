#pragma once

#include <string>

namespace jexobase {
class GlobalContext;
}

namespace jexobase::testing {

// Makes every write (insert or update) of one key of a key-value table of
// the user's database fail while it is alive, as a full disk or a lock held
// by another process would; reads of the key and writes of other keys go
// through. The triggers live in the connection's TEMP schema, so the
// database file is not changed. One at a time per connection.
class KVRowWriteRefusal {
 public:
  KVRowWriteRefusal(const GlobalContext& gctx, const std::string& table, const std::string& key);
  ~KVRowWriteRefusal();

  KVRowWriteRefusal(const KVRowWriteRefusal&) = delete;
  KVRowWriteRefusal& operator=(const KVRowWriteRefusal&) = delete;

 private:
  const GlobalContext& gctx_;
};

}  // namespace jexobase::testing
