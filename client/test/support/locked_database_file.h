#pragma once

#include <string>

#include "runtime/db/conn.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// A user's database file that fails to read, as one that another process
// holds: for the object's life a connection of its own keeps the file under
// an exclusive lock, so that every open probe or read of it waits out the
// busy time-out and fails with "database is locked". The file and what it
// holds are left as they were.
class LockedDatabaseFile {
 public:
  // `path` must be a database made under `device_key` (UserDBFilepath).
  LockedDatabaseFile(const std::string& path, const DeviceKey& device_key);
  ~LockedDatabaseFile();
  LockedDatabaseFile(const LockedDatabaseFile&) = delete;
  LockedDatabaseFile& operator=(const LockedDatabaseFile&) = delete;

 private:
  db::Conn holder_;
};

}  // namespace jexobase::testing
