#pragma once

#include <string>
#include <system_error>

namespace jexobase::db {

// What became of a database file asked to go.
enum class FileRemoved {
  kGone,       // removed, or not there
  kStillOpen,  // a connection of the process holds it: it goes as the last one closes
  kFailed,     // there, and could not be removed (see the error)
};

// The one way a database file is removed: never while a connection of
// this process holds it open. SQLite keeps a connection to a file removed
// under it, read-only: every later write on it fails ("attempt to write a
// readonly database"), and what it wrote since is lost with the file. Who
// asks cannot see every holder (a shadow's context shutting down on another
// thread, a read that outlives its connection), so a file still held is
// removed as its last connection closes, unless one opens it again first;
// a failure then is not told, and the caller keeps naming the file until a
// later removal finds it gone.
FileRemoved RemoveDatabaseFile(const std::string& path, std::error_code& failed);

// Whether nothing is at `path`, however it went: false also when that
// cannot be told (a directory that cannot be read), so that what a file is
// held to hold is given up only once it is known gone.
bool NothingAt(const std::string& path);

}  // namespace jexobase::db
