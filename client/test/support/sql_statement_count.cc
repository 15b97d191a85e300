#include "support/sql_statement_count.h"

#include <sqlite3.h>

#include <map>
#include <mutex>

namespace jexobase::testing {
namespace {

struct Counted {
  std::mutex mutex;
  bool active = false;
  std::map<std::string, std::size_t> by_text;
};

Counted& counted() {
  static Counted state;
  return state;
}

int onTrace(unsigned kind, void*, void*, void* text) {
  if (kind != SQLITE_TRACE_STMT || text == nullptr) return 0;
  Counted& state = counted();
  const std::lock_guard<std::mutex> lock(state.mutex);
  if (state.active) ++state.by_text[static_cast<const char*>(text)];
  return 0;
}

int traceConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &onTrace, nullptr);
  return SQLITE_OK;
}

using EntryPoint = void (*)();

EntryPoint entryPoint() {
  // SQLite takes every extension entry point through this one type.
  return reinterpret_cast<EntryPoint>(&traceConnection);
}

}  // namespace

SqlStatementCount::SqlStatementCount() {
  {
    const std::lock_guard<std::mutex> lock(counted().mutex);
    counted().by_text.clear();
    counted().active = true;
  }
  sqlite3_auto_extension(entryPoint());
}

SqlStatementCount::~SqlStatementCount() {
  sqlite3_cancel_auto_extension(entryPoint());
  const std::lock_guard<std::mutex> lock(counted().mutex);
  counted().active = false;
  counted().by_text.clear();
}

std::size_t SqlStatementCount::Holding(const std::string& text) const {
  const std::lock_guard<std::mutex> lock(counted().mutex);
  std::size_t n = 0;
  for (const auto& [sql, times] : counted().by_text) {
    if (sql.find(text) != std::string::npos) n += times;
  }
  return n;
}

}  // namespace jexobase::testing
