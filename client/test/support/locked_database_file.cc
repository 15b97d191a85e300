/*
 * Blocks a database file by leaving a transaction open on a second connection until destruction.
 * Given several keys, it first tries each on a short-lived connection, then delegates to the
 * single-key constructor with the one that worked.
 */
#include "support/locked_database_file.h"

#include <gsl/util>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/db/user_db.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::testing {
namespace {

db::Conn Open(const std::string& path, const DeviceKey& device_key) {
  std::vector<uint8_t> key = db::UserDBKey(device_key);
  // Wipes the derived key on every way out, a throwing Conn constructor included.
  const auto wiped = gsl::finally([&key] { jexobox::util::wipe_bytes(key.data(), key.size()); });
  return db::Conn(path.c_str(), key);
}

const DeviceKey& keyItReadsUnder(const std::string& path, const std::vector<DeviceKey>& keys) {
  for (const DeviceKey& key : keys) {
    try {
      Open(path, key).Exec("SELECT count(*) FROM sqlite_master;");
      // Refers into the caller's vector, so it is valid only as long as that is.
      return key;
    } catch (const db::Error&) {
      // Under another key, or unreadable: the next one may tell.
    }
  }
  throw std::runtime_error("the database file reads under none of the keys: " + path);
}

}  // namespace

LockedDatabaseFile::LockedDatabaseFile(const std::string& path,
                                       const std::vector<DeviceKey>& device_keys, Hold hold)
    : LockedDatabaseFile(path, keyItReadsUnder(path, device_keys), hold) {}

LockedDatabaseFile::LockedDatabaseFile(const std::string& path, const DeviceKey& device_key,
                                       Hold hold)
    : holder_(Open(path, device_key)) {
  // Both forms take their lock at once; a plain BEGIN would take none until a later statement
  // needed it.
  holder_.Exec(hold == Hold::kExclusiveLock ? "BEGIN EXCLUSIVE;" : "BEGIN IMMEDIATE;");
}

LockedDatabaseFile::~LockedDatabaseFile() {
  try {
    holder_.Exec("COMMIT;");
  } catch (...) {
    // Closing the connection ends the transaction all the same.
  }
}

}  // namespace jexobase::testing
