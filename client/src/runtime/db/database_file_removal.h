#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace jexobase::db {

// Which making of a database file this process did: a stamp of its own for
// each file an open made (MakeUnlessThere), never given twice; 0 for a file
// this process did not make (there before it, or made by another).
using FileMade = std::uint64_t;

// A database file as a connection opened it, or a removal was asked of it:
// the name of the file its path led to then, and the making of that file.
// Fixed once, then and there, and used as it is from then on: a path led
// elsewhere later names another file, for later opens and removals only.
struct DatabaseFile {
  // The file itself, as the system tells files apart: what it stays
  // whatever it is named since. The numbers name it only while the file is
  // there: one removed gives its inode number to the next file made, so an
  // identity told from an open file holds that file (`held`, a path-only
  // descriptor, whose closing drops no lock) for as long as a copy lives.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::shared_ptr<const void> held{};
  };
  std::string name;
  FileMade made = 0;
  // That of the file SQLite opened for a connection (none for a removal's,
  // and for a database in memory).
  std::optional<Identity> opened{};
};

// One name for a database file however its path is spelled or reaches it:
// every link on the way followed, the last one too when what it leads to is
// missing (an open creates the file there), as SQLite follows them. What
// cannot be followed (a loop of links) stays a link, which no connection
// opens.
std::string DatabaseFileName(const std::string& path);

// Makes an empty file named `name` (DatabaseFileName, taken as it is)
// unless something is there, with the creation itself deciding (an
// exclusive create), so that of any openers at once exactly one makes it;
// SQLite opens an empty file as a new database. The stamp of the making of
// what is at `name` as it returns: a new one when this call made it.
// Nothing made (the directory cannot be written, or is missing) is taken as
// found.
FileMade MakeUnlessThere(const std::string& name);

// How many makings are held now.
std::size_t MakingsHeldForTests();

// What became of a database file asked to go.
enum class FileRemoved {
  kGone,       // removed, or not there
  kSpared,     // one of the files to spare: it stays
  kStillOpen,  // a connection of the process holds it: it goes as the last one closes
  kFailed,     // there, and could not be removed (see the error)
  // Not removed, and a file found at the name as it was to go is under the
  // entry's set-aside name (SetAsideName) since its name was taken again:
  // every later removal of the name puts it back there once the name is
  // free (and checks it as what is there), or tells this again.
  kSetAside,
};

// Told that the file went: its name, and the making of the file that went.
using FileGone = std::function<void(const DatabaseFile& gone)>;

// The one way a database file is removed: never while a connection of this
// process holds it open, and never one of `spared` (files as connections
// fixed them, Conn::File). What goes is what is at `path`
// itself: a link there goes, never the file it leads to (which may be
// anywhere, and stays that file, with what it holds), and a link is no
// connection's file. The directory `path` leads to is opened once, as the
// removal is asked, and everything after acts in it: the check against
// `spared` (by name, and by device and inode, so that a file spared under
// another name, or renamed since its connection opened it, is spared too)
// and the removal, now or at the last close, are of one entry of one
// directory, wherever a link on the way leads meanwhile, and what is
// removed is the file checked: one renamed over the entry since fails the
// removal, and is put back at the entry (kSetAside while it cannot be). A directory led elsewhere
// while its name is fixed fails the removal (told, for a later one to try again). SQLite keeps a
// connection to a file removed under it, read-only: every later write on it fails
// ("attempt to write a readonly database"), and what it wrote since is lost
// with the file. Who asks cannot see every holder (a shadow's context
// shutting down on another thread, a read that outlives its connection), so
// a file still held is removed as its last connection closes, unless one
// opens it again first; a failure then is not told, and the caller keeps
// naming the file until a later removal finds it gone. `gone` is told
// whenever the file goes, now or at that close, before any connection can
// open the name again; it runs with this layer's lock held, so it takes
// only locks no opener holds.
FileRemoved RemoveDatabaseFile(const std::string& path, std::error_code& failed,
                               FileGone gone = nullptr,
                               const std::vector<DatabaseFile>& spared = {});

// Where a removal of `path` sets what is there aside while it compares it
// with what it checked: one name beside it, the same for every removal.
std::string SetAsideName(const std::string& path);

// The name of the entry whose set-aside name `entry` (a bare name) is;
// none when it is no set-aside name.
std::optional<std::string> SetAsideFrom(const std::string& entry);

// The steps of a removal a test may act between: the directory held, the
// file checked against those spared, and what is there moved aside.
enum class RemovalStep { kDirectoryHeld, kChecked, kMovedAside };
// Called on the removing thread at each step; empty removes it.
void SetRemovalHookForTests(std::function<void(RemovalStep)> hook);

// Whether nothing is at `path`, however it went: false also when that
// cannot be told (a directory that cannot be read), so that what a file is
// held to hold is given up only once it is known gone.
bool NothingAt(const std::string& path);

}  // namespace jexobase::db
