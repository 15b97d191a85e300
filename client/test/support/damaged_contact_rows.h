#pragma once

// Contact rows as an older release or another writer of the database leaves
// them: there, but not readable as a record. Each form damages every row of
// its table.

#include <string>
#include <vector>

namespace jexobase {
namespace db {
class Conn;
}

namespace testing {

struct DamagedContactRow {
  // "user_contact_records" or "group_contact_records".
  std::string table;
  // What the damage sets, as SQL.
  std::string damage;
  bool user() const { return table == "user_contact_records"; }
};

// An empty or missing tail of each kind, and each stored time out of range.
const std::vector<DamagedContactRow>& DamagedContactRows();

// Runs the damage on `conn`'s database.
void Damage(db::Conn& conn, const DamagedContactRow& row);

}  // namespace testing
}  // namespace jexobase
