#include "sigchain/stored_record_index.h"

#include <mutex>
#include <utility>

#include "runtime/db/conn.h"
#include "sigchain/account_sigchain_state.h"
#include "sigchain/adn_sigchain_state.h"
#include "sigchain/email_sigchain_state.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase {
namespace {

constexpr const char* kChanges = "temp.stored_record_changes";

std::string sqlText(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  return quoted + "'";
}

uint64_t dataVersion(const db::Conn& conn) {
  uint64_t version = 0;
  conn.QueryRow("PRAGMA data_version").Scan(&version);
  return version;
}

// The log of record keys written on this connection, filled by triggers in
// the connection's TEMP schema.
void startTheLog(const db::Conn& conn, const std::string& table, const std::string& prefix) {
  conn.Exec(std::string("CREATE TEMP TABLE IF NOT EXISTS stored_record_changes ") +
            "(seq INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL)");
  conn.Exec(
      "CREATE INDEX IF NOT EXISTS temp.stored_record_changes_key ON stored_record_changes (key)");
  const std::string has_prefix = "substr(%.key, 1, " + std::to_string(prefix.size()) +
                                 ") = " + sqlText(prefix);
  const auto of = [&has_prefix](const std::string& row) {
    std::string where = has_prefix;
    where.replace(where.find('%'), 1, row);
    return where;
  };
  // A key written again moves to the log's end: it is read once, after its
  // last write, and the log never holds a key twice.
  const auto logged = [](const std::string& row) {
    return "DELETE FROM stored_record_changes WHERE key = " + row +
           ".key; INSERT INTO stored_record_changes (key) VALUES (" + row + ".key);";
  };
  const std::string on = " ON main." + table + " ";
  conn.Exec("CREATE TEMP TRIGGER IF NOT EXISTS stored_record_inserted AFTER INSERT" + on +
            "WHEN " + of("new") + " BEGIN " + logged("new") + " END");
  conn.Exec("CREATE TEMP TRIGGER IF NOT EXISTS stored_record_deleted AFTER DELETE" + on +
            "WHEN " + of("old") + " BEGIN " + logged("old") + " END");
  conn.Exec("CREATE TEMP TRIGGER IF NOT EXISTS stored_record_updated AFTER UPDATE" + on +
            "WHEN " + of("old") + " OR " + of("new") + " BEGIN " + logged("old") + " " +
            logged("new") + " END");
}

}  // namespace

StoredRecordIndex::Entry StoredRecordIndex::Entry::Of(const user_sigchain::State& record) {
  Entry entry;
  const client::OtherChains& sides = record.GetState().other_chains();
  const auto attach = [&entry](ChainType type, const std::string& iden) {
    if (!iden.empty()) entry.attaches.emplace(type, iden);
  };
  attach(ChainType::ACCOUNT, account_sigchain::State(sides.account_chain()).GetChainIden());
  attach(ChainType::ADN, adn_sigchain::State(sides.adn_chain()).GetChainIden());
  attach(ChainType::EMAIL, email_sigchain::State(sides.email_chain()).GetChainIden());
  return entry;
}

std::vector<std::string> StoredRecordIndex::KeysToRead(const db::Conn& conn,
                                                       const Records& records,
                                                       const Chain& chain) {
  const std::lock_guard<OrderedMutex> lock(mutex_);
  try {
    if (!built_ || dataVersion(conn) != data_version_) {
      rebuild(conn, records);
    } else {
      takeInChanges(conn, records);
    }
  } catch (...) {
    built_ = false;
    throw;
  }
  std::set<std::string> keys = suspects_;
  if (const auto found = attaching_.find(chain); found != attaching_.end()) {
    keys.insert(found->second.begin(), found->second.end());
  }
  return {keys.begin(), keys.end()};
}

void StoredRecordIndex::rebuild(const db::Conn& conn, const Records& records) {
  built_ = false;
  entries_.clear();
  attaching_.clear();
  suspects_.clear();
  // The log starts before the read, so a write between them is read again.
  startTheLog(conn, records.table, records.prefix);
  conn.Exec(std::string("DELETE FROM ") + kChanges);
  data_version_ = dataVersion(conn);
  for (const std::string& key : records.all_keys()) set(key, records.read(key));
  built_ = true;
}

void StoredRecordIndex::takeInChanges(const db::Conn& conn, const Records& records) {
  const db::Rows rows = conn.Query(std::string("SELECT seq, key FROM ") + kChanges);
  uint64_t last = 0;
  std::set<std::string> changed;
  while (rows.step_row_or_done() == SQLITE_ROW) {
    std::string key;
    rows.Scan(&last, &key);
    changed.insert(std::move(key));
  }
  if (changed.empty()) return;
  // Read after the log: a write since is logged again, past `last`.
  for (const std::string& key : changed) set(key, records.read(key));
  conn.Exec(std::string("DELETE FROM ") + kChanges + " WHERE seq <= ?", last);
}

void StoredRecordIndex::set(const std::string& key, std::optional<Entry> entry) {
  if (const auto old = entries_.find(key); old != entries_.end()) {
    for (const Chain& chain : old->second.attaches) {
      const auto found = attaching_.find(chain);
      found->second.erase(key);
      if (found->second.empty()) attaching_.erase(found);
    }
    suspects_.erase(key);
    entries_.erase(old);
  }
  if (!entry) return;
  for (const Chain& chain : entry->attaches) attaching_[chain].insert(key);
  if (entry->suspect) suspects_.insert(key);
  entries_.emplace(key, std::move(*entry));
}

}  // namespace jexobase
