#pragma once

#include <string>
#include <system_error>

namespace jexobase::db {

// What became of a database file asked to go.
enum class FileRemoved {
  kGone,       // removed, or not there
  kStillOpen,  // a connection of the process holds it: left as it is
  kFailed,     // there, and could not be removed (see the error)
};

// The one way a database file is removed: never while a connection of
// this process holds it open. SQLite keeps a connection to a file removed
// under it, read-only: every later write on it fails ("attempt to write a
// readonly database"), and what it wrote since is lost with the file. A
// caller asks only for a file it found out of use, so an open one is a
// fault of its own reckoning: test builds report it as a failed check
// (core/check_report.h), and every build leaves the file for a later
// removal to take.
FileRemoved RemoveDatabaseFile(const std::string& path, std::error_code& failed);

}  // namespace jexobase::db
