#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

namespace jexobase::db {

// Which making of a database file this process did: a stamp of its own for
// each file an open made (MakeUnlessThere), never given twice; 0 for a file
// this process did not make (there before it, or made by another).
using FileMade = std::uint64_t;

// One name for a database file however its path is spelled or reaches it
// (links on the way followed), the same as its connections share.
std::string DatabaseFileName(const std::string& path);

// Makes an empty file at `path` unless something is there, with the
// creation itself deciding (an exclusive create), so that of any openers
// at once exactly one makes it; SQLite opens an empty file as a new
// database. The stamp of the making of what is at `path` as it returns: a
// new one when this call made it. Nothing made (the directory cannot be
// written, or is missing) is taken as found.
FileMade MakeUnlessThere(const std::string& path);

// How many makings are held now.
std::size_t MakingsHeldForTests();

// What became of a database file asked to go.
enum class FileRemoved {
  kGone,       // removed, or not there
  kStillOpen,  // a connection of the process holds it: it goes as the last one closes
  kFailed,     // there, and could not be removed (see the error)
};

// Told that the file went, with the making of the file that went.
using FileGone = std::function<void(FileMade made)>;

// The one way a database file is removed: never while a connection of
// this process holds it open. SQLite keeps a connection to a file removed
// under it, read-only: every later write on it fails ("attempt to write a
// readonly database"), and what it wrote since is lost with the file. Who
// asks cannot see every holder (a shadow's context shutting down on another
// thread, a read that outlives its connection), so a file still held is
// removed as its last connection closes, unless one opens it again first;
// a failure then is not told, and the caller keeps naming the file until a
// later removal finds it gone. `gone` is told whenever the file goes, now
// or at that close, before any connection can open the name again; it runs
// with this layer's lock held, so it takes only locks no opener holds.
FileRemoved RemoveDatabaseFile(const std::string& path, std::error_code& failed,
                               FileGone gone = nullptr);

// Whether nothing is at `path`, however it went: false also when that
// cannot be told (a directory that cannot be read), so that what a file is
// held to hold is given up only once it is known gone.
bool NothingAt(const std::string& path);

}  // namespace jexobase::db
