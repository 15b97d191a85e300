#pragma once

#include <string>
#include <vector>

namespace jexobase::db {
class Conn;
}

namespace jexobase::testing {

// Rows that tell one database file from another: WriteMarker adds `marker`
// to table t, Markers reads them back (none when the file has no table t).
void WriteMarker(const db::Conn& conn, const std::string& marker);
std::vector<std::string> Markers(const db::Conn& conn);

}  // namespace jexobase::testing
