#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/locked_database_file.h"
#include "support/stepped_busy_clock.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// A way a user's database file holding stored state fails to read for a
// while, as another process or the host leaves it, and what an open of it
// refused says last: the file is kept, and the open is to be tried again.
struct DatabaseFileThatDoesNotRead {
  std::string name;
  // Leaves the file at `path`, under the first of `keys` it reads under, so
  // that it does not read; `held` keeps the lock of a case that holds one.
  std::function<void(const std::string& path, const std::vector<DeviceKey>& keys,
                     std::optional<LockedDatabaseFile>& held)>
      make;
  // Puts the file back as it was, once any lock is let go.
  std::function<void(const std::string& path)> restore;
  std::string way_out;
  // The sleep of the waits for the file (SteppedBusyClock) after which its
  // holder lets go of it; 0: it holds on until the file is restored.
  int let_go_after_sleeps = 0;
};

inline void PrintTo(const DatabaseFileThatDoesNotRead& how, std::ostream* os) { *os << how.name; }

// Another connection's exclusive lock held throughout; held until a read
// under each of two keys waited out the busy time-out, so that a read under
// a third finds the file under another key; a directory in the file's
// place (as root, permission bits would not stop the read).
std::vector<DatabaseFileThatDoesNotRead> DatabaseFilesThatDoNotRead();

// The file at `path` made so for the object's life, or until Restore. The
// waits for a held file run on a stepped busy clock of its own.
class UnreadableDatabaseFile {
 public:
  UnreadableDatabaseFile(const DatabaseFileThatDoesNotRead& how, std::string path,
                         const std::vector<DeviceKey>& keys);
  ~UnreadableDatabaseFile();
  UnreadableDatabaseFile(const UnreadableDatabaseFile&) = delete;
  UnreadableDatabaseFile& operator=(const UnreadableDatabaseFile&) = delete;

  void Restore();

 private:
  const DatabaseFileThatDoesNotRead& how_;
  const std::string path_;
  std::optional<LockedDatabaseFile> held_;
  // Declared after the lock it lets go of.
  SteppedBusyClock clock_;
  bool restored_ = false;
};

}  // namespace jexobase::testing
