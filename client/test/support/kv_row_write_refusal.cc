/*
 * Plants one TEMP trigger per kind of write and drops both by name on destruction, through the
 * connection of the same context.
 */
#include "support/kv_row_write_refusal.h"

#include "runtime/db/conn.h"
#include "runtime/global_context.h"
#include "support/sql_string_literal.h"

namespace jexobase::testing {

KVRowWriteRefusal::KVRowWriteRefusal(const GlobalContext& gctx, const std::string& table,
                                     const std::string& key)
    : gctx_(gctx) {
  db::Conn& conn = *gctx_.GetDBConn();
  const std::string literal = SqlStringLiteral(key);
  for (const char* write : {"INSERT", "UPDATE"}) {
    // The kind of write ends the trigger's name, which the destructor relies on. RAISE(FAIL) stops
    // the statement with an error but leaves an open transaction open.
    conn.Exec(std::string("CREATE TEMP TRIGGER kv_row_refuse_") + write + " BEFORE " + write +
              " ON main." + table + " WHEN new.key = " + literal +
              " BEGIN SELECT RAISE(FAIL, 'write refused'); END");
  }
}

KVRowWriteRefusal::~KVRowWriteRefusal() {
  db::Conn& conn = *gctx_.GetDBConn();
  conn.Exec("DROP TRIGGER temp.kv_row_refuse_INSERT");
  conn.Exec("DROP TRIGGER temp.kv_row_refuse_UPDATE");
}

}  // namespace jexobase::testing
