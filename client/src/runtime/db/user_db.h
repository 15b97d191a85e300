#pragma once

#include <functional>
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

// <cache_dir>/[dev-]jexobase_<first 32 hex digits of SHA-256(uid ":" device id)>.enc.db
std::string UserDBFilepath(const UserDBLocation& location);

// The path to open for the user, or ":memory:" when the cache directory
// names none. The file is probed with the key; a file SQLite reports as not
// a database or corrupt (which is how a wrong key shows) is deleted and made
// again. Any other failure (busy, locked, unreachable), and a file that
// cannot be deleted or made again, throws db::Error naming the reason and
// leaves the file as it was: a passing fault must not destroy the user's
// stored state, and the user never runs on an empty database in its place.
// The key is never logged. log may be null.
std::string GetDBFilepath(const UserDBLocation& location, const std::vector<uint8_t>& key,
                          ILogger* log, const std::shared_ptr<Context>& ctx);

// The key the user's database is opened (or rekeyed) under for a device
// key. The caller wipes it.
std::vector<uint8_t> UserDBKey(const DeviceKey& device_key);

// Opens the user's database under the key derived from the device key; with
// no device key a random one is used, so a file database made then cannot be
// read again at the next start and will be replaced. A failure of the final
// open throws. The derived key is wiped before returning. log may be null.
std::unique_ptr<Conn> OpenUserDB(const UserDBLocation& location,
                                 const std::optional<DeviceKey>& device_key, ILogger* log);

namespace internal {
// GetDBFilepath with the file removal given (0 on success, like
// std::remove), so that a file that cannot be deleted can be shown.
std::string GetDBFilepath(const UserDBLocation& location, const std::vector<uint8_t>& key,
                          ILogger* log, const std::shared_ptr<Context>& ctx,
                          const std::function<int(const char*)>& remove_file);
}  // namespace internal

}  // namespace db
}  // namespace jexobase
