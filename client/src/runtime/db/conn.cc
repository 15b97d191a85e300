#include "runtime/db/conn.h"

#include <sqlite3.h>

#include <gsl/narrow>
#include <mutex>

namespace jexobase::db {
namespace {

constexpr int kBusyTimeoutMs = 5000;

std::unique_ptr<internal::sqlite3, internal::ConnDeleter> Open(const char* path,
                                                               const std::vector<uint8_t>& key) {
  if (path == nullptr) throw Error("Sqlite open", SQLITE_MISUSE);
  sqlite3_initialize();
  internal::sqlite3* raw = nullptr;
  const int open_rc = sqlite3_open(path, &raw);
  // Owned from here on, so that every failure below closes the handle.
  std::unique_ptr<internal::sqlite3, internal::ConnDeleter> db(raw);
  if (open_rc != SQLITE_OK) throw Error("Sqlite open", open_rc);
  const int length = gsl::narrow<int>(key.size());
  const int key_rc = sqlite3_key(db.get(), key.data(), length);
  if (key_rc != SQLITE_OK) throw Error("Sqlite key", key_rc);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

}  // namespace

Conn::Conn(const char* path, const std::vector<uint8_t>& key) : ConnBase(Open(path, key)) {}

void Conn::Rekey(const std::vector<uint8_t>& key) {
  const std::lock_guard<OrderedMutex> lock(owner());
  const int length = gsl::narrow<int>(key.size());
  const int rc = sqlite3_rekey(handle(), key.data(), length);
  if (rc != SQLITE_OK) throw Error("Sqlite rekey", rc);
}

}  // namespace jexobase::db
