#pragma once

#include "runtime/db/conn.h"

namespace jexobase::db {

// The writes run on `conn` while it lives are made durable by one commit
// instead of one each: for a sequence of writes that must not pay a commit
// apiece. It changes nothing else. The connection is shared by the user's
// threads, whose statements meanwhile join the batch; a scope left by an
// exception still commits what ran before it, as each statement would have
// alone, so a caller orders its writes such that every prefix of them is a
// state it can stand on. A commit that fails is rolled back, so the
// connection never stays inside the batch. Batches do not nest.
class WriteBatch {
 public:
  // Takes the database's write lock (db::Error when it cannot, as a write
  // would).
  explicit WriteBatch(const Conn& conn);
  // Commits what was not committed yet; a failure here is rolled back
  // unreported, for an exception is on its way already.
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Ends the batch: db::Error when the commit fails.
  void Commit();

 private:
  const Conn& conn_;
  bool open_ = true;
};

}  // namespace jexobase::db
