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

// The key the user's database is opened (or rekeyed) under for a device
// key. The caller wipes it.
std::vector<uint8_t> UserDBKey(const DeviceKey& device_key);

// Opens the user's database under the key derived from the first of
// `device_keys` the file reads under, each tried on a connection of its own
// that is handed back once it read: the file checked is the file used,
// wherever its path leads by then. Only a file that reads as no database
// under a key (under another key, or damaged) moves on to the next key. With
// no device key only a memory database opens, under a random key; a file
// one refuses. A file that cannot be opened or read throws db::Error naming
// the reason and is left as it was: a fault must not destroy the user's
// stored state, and the user never runs on an empty database in its place.
// A file busy or locked by another connection, or one that cannot be
// reached or read, refuses at once, whatever keys are left, and the reason
// says the file is kept and the open may be tried again once it reads; the
// reason for a file that reads under none of the keys names the path the
// host may remove to start the user over. No key is logged; the derived
// keys are wiped before returning. log may be null.
std::unique_ptr<Conn> OpenUserDB(const UserDBLocation& location,
                                 const std::vector<const DeviceKey*>& device_keys, ILogger* log);
// OpenUserDB under the one device key, if any.
std::unique_ptr<Conn> OpenUserDB(const UserDBLocation& location,
                                 const std::optional<DeviceKey>& device_key, ILogger* log);

}  // namespace db
}  // namespace jexobase
