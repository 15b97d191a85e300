#include "support/sql_statement_count.h"

#include "runtime/db/conn.h"
#include "runtime/global_context.h"

namespace jexobase::testing {

SqlStatementCount::SqlStatementCount(const GlobalContext& gctx) : conn_(gctx.GetDBConn()) {
  conn_->TraceStatements(
      [this](const char* sql) { statements_.emplace_back(sql != nullptr ? sql : ""); });
}

SqlStatementCount::~SqlStatementCount() { conn_->TraceStatements(nullptr); }

}  // namespace jexobase::testing
