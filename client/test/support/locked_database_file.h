#pragma once

#include <string>
#include <vector>

#include "runtime/db/conn.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// A user's database file another process holds: for the object's life a
// connection of its own keeps a transaction open on it. Under the exclusive
// lock, the file fails to read: every open probe or read of it waits out the
// busy time-out and fails with "database is locked". Under the write lock,
// it reads, and every write to it waits and fails alike. The file and what
// it holds are left as they were.
class LockedDatabaseFile {
 public:
  enum class Hold { kExclusiveLock, kWriteLock };
  // `path` must be a database made under `device_key` (UserDBFilepath).
  LockedDatabaseFile(const std::string& path, const DeviceKey& device_key,
                     Hold hold = Hold::kExclusiveLock);
  // Held under the first of `device_keys` the file reads under (the keys a
  // record of the device may name): none reading it throws.
  LockedDatabaseFile(const std::string& path, const std::vector<DeviceKey>& device_keys,
                     Hold hold = Hold::kExclusiveLock);
  ~LockedDatabaseFile();
  LockedDatabaseFile(const LockedDatabaseFile&) = delete;
  LockedDatabaseFile& operator=(const LockedDatabaseFile&) = delete;

 private:
  db::Conn holder_;
};

}  // namespace jexobase::testing
