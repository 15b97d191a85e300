#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/db/conn.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

class Context;
class ILogger;

// Separates the cache directory from the database file name.
inline constexpr char kPathSeparator = '/';

namespace db {

// What of a signed-in user names that user's database file.
struct UserDBLocation {
  // The host's cache directory; empty or ":memory:" keeps the database in
  // memory.
  std::string cache_dir;
  std::string uid;
  // May be empty.
  std::string jb_device_id;
  // The user has no key-server client, or a development one: such files
  // carry a "dev-" prefix so that they never mix with production ones.
  bool dev_key_server = true;
};

// Whether the location keeps the database in memory rather than in a file.
bool InMemory(const UserDBLocation& location);

// <cache_dir>/[dev-]jexobase_<first 32 hex digits of SHA-256(uid ":" device id)>.enc.db
std::string UserDBFilepath(const UserDBLocation& location);

// Whether `name` is a bare file name as UserDBFilepath names a database of
// the kind `dev_key_server` says, for some user and device.
bool IsUserDBFileName(const std::string& name, bool dev_key_server);

// The bare names of the files in `cache_dir` named as UserDBFilepath names
// a database of the kind `dev_key_server` says, in name order: one pass
// over the directory, whatever else it holds. A file a removal set aside
// (SetAsideName) is listed as the name it goes back to. A directory that cannot be
// read throws std::filesystem::filesystem_error.
std::vector<std::string> ListUserDBFiles(const std::string& cache_dir, bool dev_key_server);

// Whether the user's database reads under the key: one kept in memory, or a
// file not made yet, does. Quiet: a failure of any kind answers false and
// is not logged, for the caller goes on to another key or to OpenUserDB,
// which says why.
bool UserDBReadsUnder(const UserDBLocation& location, const std::vector<uint8_t>& key);

// The key the user's database is opened (or rekeyed) under for a device
// key. The caller wipes it.
std::vector<uint8_t> UserDBKey(const DeviceKey& device_key);

// Opens the user's database under the key derived from the device key. With
// no device key only a memory database opens, under a random key; a file
// one refuses. A file is read under the key through the very connection
// handed back: the file checked is the file used, wherever its path leads
// by then. A file that cannot be opened or read (busy, locked, unreachable,
// under another key, damaged) throws db::Error naming the reason and is left
// as it was: a fault must not destroy the user's stored state, and the user
// never runs on an empty database in its place. The reason for a file SQLite
// reports as no database or corrupt names the path the host may remove to
// start the user over. Neither key is logged; the derived key is wiped
// before returning. log may be null.
std::unique_ptr<Conn> OpenUserDB(const UserDBLocation& location,
                                 const std::optional<DeviceKey>& device_key, ILogger* log);

}  // namespace db
}  // namespace jexobase
