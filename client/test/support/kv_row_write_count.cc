/*
 * Lets SQLite do the counting: temporary triggers on the user's connection add one to a single-row
 * table for each matching write. Temporary triggers belong to their connection, so writes made
 * through another one are not counted.
 */
#include "support/kv_row_write_count.h"

#include "runtime/db/conn.h"
#include "runtime/global_context.h"
#include "support/sql_string_literal.h"

namespace jexobase::testing {

KVRowWriteCount::KVRowWriteCount(const GlobalContext& gctx, const std::string& table,
                                 const std::string& key)
    : gctx_(gctx) {
  db::Conn& conn = *gctx_.GetDBConn();
  conn.Exec("CREATE TEMP TABLE kv_row_writes (n INTEGER NOT NULL)");
  // The triggers only update, so the row must exist first.
  conn.Exec("INSERT INTO kv_row_writes (n) VALUES (0)");
  const std::string literal = SqlStringLiteral(key);
  for (const char* write : {"INSERT", "UPDATE"}) {
    // The key is quoted as a literal, but the table name goes in as it stands. Inserting the key
    // and then updating it gives 2.
    conn.Exec(std::string("CREATE TEMP TRIGGER kv_row_write_") + write + " AFTER " + write +
              " ON main." + table + " WHEN new.key = " + literal +
              " BEGIN UPDATE kv_row_writes SET n = n + 1; END");
  }
}

KVRowWriteCount::~KVRowWriteCount() {
  db::Conn& conn = *gctx_.GetDBConn();
  // The triggers go before the table they write to.
  conn.Exec("DROP TRIGGER temp.kv_row_write_INSERT");
  conn.Exec("DROP TRIGGER temp.kv_row_write_UPDATE");
  conn.Exec("DROP TABLE temp.kv_row_writes");
}

std::uint64_t KVRowWriteCount::Count() const {
  std::uint64_t n = 0;
  gctx_.GetDBConn()->QueryRow("SELECT n FROM temp.kv_row_writes").Scan(&n);
  return n;
}

}  // namespace jexobase::testing
