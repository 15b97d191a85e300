/*
 * Tags a database with rows in a small table, made on first use, and reads the tags back.
 */
#include "support/marker_rows.h"

#include <sqlite3.h>

#include "runtime/db/conn.h"

namespace jexobase::testing {

void WriteMarker(const db::Conn& conn, const std::string& marker) {
  conn.Exec("CREATE TABLE IF NOT EXISTS t (v TEXT);");
  conn.Exec("INSERT INTO t (v) VALUES(?)", marker);
}

std::vector<std::string> Markers(const db::Conn& conn) {
  std::vector<std::string> markers;
  unsigned int tables = 0;
  // Asks the schema first, since selecting from a missing table is an error.
  conn.QueryRow("SELECT count(*) FROM sqlite_master WHERE name='t'").Scan(&tables);
  if (tables == 0) return markers;
  const db::Rows rows = conn.Query("SELECT v FROM t");
  while (rows.step_row_or_done() == SQLITE_ROW) {
    // Scan fills the new element in place.
    markers.emplace_back();
    rows.Scan(&markers.back());
  }
  return markers;
}

}  // namespace jexobase::testing
