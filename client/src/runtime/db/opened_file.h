#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/db/database_file_removal.h"
#include "runtime/db/stmt_ptr.h"

namespace jexobase::db::internal {

// What SQLite itself opens as it opens a database file on this thread: the
// file a connection is of is the one SQLite's own descriptor is of, told by
// that descriptor (fstat), never by the file's name, which the host may
// point elsewhere between any two calls.
//
// While an OpenedFile lives, the unix VFS's "open" and "fstat" (its
// documented system-call hooks, put in once for the process ahead of any
// open and chaining to what was there) note the descriptors SQLite opens
// and files on this thread; other threads' calls pass through untouched.
// The note is the opening thread's own (thread-local): SQLite opens a
// database file on the thread that asks for it, and nothing that is not
// this open runs on that thread meanwhile, so connections opening at once,
// of one file or of several, each see their own descriptor and no other.
// A registry keyed by the name would be keyed by what the host controls.
class OpenedFile {
 public:
  OpenedFile();
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  // Once SQLite's open of `db` returned: the file its main database is of,
  // none when that cannot be told. While the open runs SQLite opens the
  // main database file alone (its journal and WAL open later, at the first
  // read or write), at the name it gives the main database, and files it
  // for locking by its descriptor (fstat), which it does for the main
  // database alone (the others take no locks). So the main database's
  // descriptor is the one opened at that name, or, when SQLite opened none
  // (it takes over a descriptor a closed connection of the process left to
  // a file another still locks), the one it filed; more than one of either,
  // or none, cannot be told.
  std::optional<DatabaseFile::Identity> MainFile(sqlite3* db) const;

  // Called by the hooked system calls.
  void Opened(const char* name, int fd) noexcept;
  void Filed(int fd) noexcept;

 private:
  struct Open {
    std::string name;
    int fd;
  };
  std::vector<Open> opened_;
  std::vector<int> filed_;
  bool lost_ = false;
  OpenedFile* const outer_;
};

}  // namespace jexobase::db::internal
