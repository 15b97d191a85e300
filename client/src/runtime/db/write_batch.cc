#include "runtime/db/write_batch.h"

namespace jexobase::db {

WriteBatch::WriteBatch(const Conn& conn) : conn_(conn) { conn_.Exec("BEGIN IMMEDIATE"); }

WriteBatch::~WriteBatch() {
  if (!open_) return;
  try {
    Commit();
  } catch (...) {
    // Rolled back by Commit; the exception leaving the scope says more.
  }
}

void WriteBatch::Commit() {
  open_ = false;
  try {
    conn_.Exec("COMMIT");
  } catch (...) {
    try {
      conn_.Exec("ROLLBACK");
    } catch (...) {
      // No transaction left to roll back.
    }
    throw;
  }
}

}  // namespace jexobase::db
