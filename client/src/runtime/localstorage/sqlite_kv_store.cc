#include "runtime/localstorage/sqlite_kv_store.h"

#include <utility>

#include "core/internal_error.h"
#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db/error_no_rows.h"

namespace jexobase::localstorage {
namespace {

// The table name is the one part of the statements that cannot be a bound
// parameter; only plain identifiers are let into the SQL text.
bool IsPlainIdentifier(const std::string& name) {
  if (name.empty()) return false;
  const auto is_letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (!is_letter(name.front())) return false;
  for (char c : name) {
    if (!is_letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::vector<std::string> ScannedKeys(const db::Rows& rows) {
  std::vector<std::string> keys;
  while (rows.step_row_or_done() == SQLITE_ROW) {
    std::string key;
    rows.Scan(&key);
    keys.push_back(std::move(key));
  }
  return keys;
}

// The least key greater than every key that begins with `prefix`, in the
// table's byte order; empty when there is none (a prefix of bytes 0xff
// alone, or none).
std::string KeysPast(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  if (!prefix.empty()) {
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  }
  return prefix;
}

// The keys that begin with ?1, compared as text, not with LIKE: a prefix's
// '%' and '_' are its own. ?2 is KeysPast(?1): the range it closes lets the
// key's index read the prefix's rows alone, so a prefix read costs the same
// however many other records the table holds. With no such key, ?2 is
// bound all the same and bounds nothing.
std::string KeyHasPrefix(const std::string& past) {
  return std::string(" WHERE substr(key, 1, length(?1)) = ?1") +
         (past.empty() ? " AND ?2 = ?2" : " AND key >= ?1 AND key < ?2");
}

}  // namespace

SQLiteKVStore::SQLiteKVStore(GlobalContext* gctx, const std::string& table)
    : Contextified(gctx), table_(table) {
  if (!IsPlainIdentifier(table_)) {
    throw db::Error("SQLiteKVStore: table name is not a plain SQL identifier: " + table_);
  }
  GetDBConn()->Exec(
      "CREATE TABLE IF NOT EXISTS `" + table_ +
      "` (key VARCHAR(128) PRIMARY KEY NOT NULL,value BLOB NOT NULL,mtime DATETIME(6) NOT "
      "NULL);");
}

SQLiteKVStore::~SQLiteKVStore() = default;

void SQLiteKVStore::Set(const std::shared_ptr<Context>&, const std::string& key,
                        const std::vector<uint8_t>& value) const {
  GetDBConn()->Exec(
      "INSERT INTO " + table_ +
          " (key, value, mtime) VALUES(?, ?, DATETIME('now')) ON CONFLICT (key) DO UPDATE "
          "SET value=?, mtime=DATETIME('now')",
      key, value, value);
}

bool SQLiteKVStore::Get(const std::shared_ptr<Context>&, const std::string& key,
                        std::vector<uint8_t>* value) const {
  if (value == nullptr) {
    throw InternalError(1, "SQLiteKVStore::Get: value is a nullptr", EXT_CODE_NONE);
  }
  try {
    const db::Row row = GetDBConn()->QueryRow("SELECT value FROM " + table_ + " WHERE key=?", key);
    row.Scan(value);
    return true;
  } catch (const db::ErrorNoRows&) {
    return false;
  }
}

void SQLiteKVStore::Delete(const std::shared_ptr<Context>&, const std::string& key) const {
  GetDBConn()->Exec("DELETE FROM " + table_ + " WHERE key=?", key);
}

void SQLiteKVStore::Access(const std::shared_ptr<Context>&, const std::string& key) const {
  GetDBConn()->Exec("UPDATE " + table_ + " SET mtime=DATETIME('now') WHERE key=?", key);
}

std::vector<std::string> SQLiteKVStore::KeysWithPrefix(const std::shared_ptr<Context>&,
                                                       const std::string& prefix) const {
  const std::string past = KeysPast(prefix);
  return ScannedKeys(GetDBConn()->Query(
      "SELECT key FROM " + table_ + KeyHasPrefix(past) + " ORDER BY key", prefix, past));
}

std::vector<std::string> SQLiteKVStore::KeysWithPrefixHolding(
    const std::shared_ptr<Context>&, const std::string& prefix,
    const std::vector<uint8_t>& value) const {
  const std::string past = KeysPast(prefix);
  return ScannedKeys(GetDBConn()->Query(
      "SELECT key FROM " + table_ + KeyHasPrefix(past) + " AND value = ?3 ORDER BY key", prefix,
      past, value));
}

}  // namespace jexobase::localstorage
