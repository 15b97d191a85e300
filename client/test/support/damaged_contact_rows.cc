#include "support/damaged_contact_rows.h"

#include "runtime/db/conn.h"

namespace jexobase::testing {

const std::vector<DamagedContactRow>& DamagedContactRows() {
  static const std::vector<DamagedContactRow> rows{
      {"user_contact_records", "user_chain_tail=''"},
      {"user_contact_records", "user_chain_tail=NULL"},
      {"user_contact_records", "ctime='2300-01-01 00:00:00'"},
      {"user_contact_records", "mtime='2300-01-01 00:00:00'"},
      {"user_contact_records", "last_synced=DATETIME(-1, 'unixepoch')"},
      {"group_contact_records", "group_chain_tail=''"},
      {"group_contact_records", "account_chain_tail=NULL"},
      {"group_contact_records", "groupkeys_chain_tail=''"},
      {"group_contact_records", "ctime='2300-01-01 00:00:00'"},
      {"group_contact_records", "mtime='2300-01-01 00:00:00'"},
  };
  return rows;
}

void Damage(db::Conn& conn, const DamagedContactRow& row) {
  // The statement text is the fixture's own; nothing outside goes into it.
  conn.Exec("UPDATE " + row.table + " SET " + row.damage + ";");
}

}  // namespace jexobase::testing
