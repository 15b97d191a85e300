#include "runtime/db/user_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <exception>
#include <gsl/util>
#include <stdexcept>

#include "core/context.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "core/logger.h"
#include "core/protocol_constants.h"
#include "runtime/db/error.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::db {
namespace {

// Hex digits of the user-and-device digest that go into the file name.
constexpr std::size_t kDigestHexDigits = 32;

void LogLine(ILogger* log, const std::shared_ptr<Context>& ctx, const std::string& line,
             LogLevel level) {
  if (log != nullptr) log->Log(ctx, line, level);
}

// Whether SQLite said the file is no database it can read: the way a file
// made under another key shows. Only such a file may be deleted; a busy,
// locked or unreachable file still holds the user's state.
bool IsUnreadableFile(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  if (err == nullptr) return false;
  const int primary = err->get_rc() & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// The first read of a keyed file is where a wrong key fails.
void Probe(const std::string& path, const std::vector<uint8_t>& key) {
  Conn conn(path.c_str(), key);
  conn.Exec("SELECT 1 FROM sqlite_master;");
}

// A file that is busy, locked or unreachable still holds the user's state,
// among it the tails of the chains the user verified: a database started
// empty in its place would let a rolled-back chain pass. The user is not
// started without it.
[[noreturn]] void Refuse(ILogger* log, const std::shared_ptr<Context>& ctx,
                         const std::exception& e) {
  const std::string reason = std::string("the user's database cannot be opened: ") + e.what();
  LogLine(log, ctx, "Unable to connect to SQLite db, " + reason, LogLevel_Critical);
  throw Error(reason);
}

}  // namespace

std::string UserDBFilepath(const UserDBLocation& location) {
  const auto digest = jexobox::sha256::sha256(location.uid + ":" + location.jb_device_id);
  const std::string digest_hex = hexEncodeUnchecked(digest).substr(0, kDigestHexDigits);
  return location.cache_dir + kPathSeparator + (location.dev_key_server ? "dev-" : "") +
         SQLiteDefaultFilename + "_" + digest_hex + SQLiteDefaultFilenameExt;
}

namespace internal {

std::string GetDBFilepath(const UserDBLocation& location, const std::vector<uint8_t>& key,
                          ILogger* log, const std::shared_ptr<Context>& ctx,
                          const std::function<int(const char*)>& remove_file) {
  if (location.cache_dir.empty() || location.cache_dir == SQLiteMemoryDB) return SQLiteMemoryDB;

  const std::string path = UserDBFilepath(location);
  LogLine(log, ctx, "db filepath: " + path, LogLevel_Info);

  try {
    Probe(path, key);
    return path;
  } catch (const std::exception& e) {
    if (!IsUnreadableFile(e)) Refuse(log, ctx, e);
    LogLine(log, ctx,
            "Unable to connect to SQLite db, removing database directory at " + path + e.what(),
            LogLevel_Critical);
  }

  try {
    const int removed = remove_file ? remove_file(path.c_str()) : std::remove(path.c_str());
    if (removed != 0) throw std::runtime_error("couldn't delete db file");
    Probe(path, key);
    return path;
  } catch (const std::exception& e2) {
    Refuse(log, ctx, e2);
  }
}

}  // namespace internal

std::string GetDBFilepath(const UserDBLocation& location, const std::vector<uint8_t>& key,
                          ILogger* log, const std::shared_ptr<Context>& ctx) {
  return internal::GetDBFilepath(location, key, log, ctx, nullptr);
}

std::vector<uint8_t> UserDBKey(const DeviceKey& device_key) {
  return device_key.DeriveSymmetricKey(CtxClientKDFSQLite);
}

std::unique_ptr<Conn> OpenUserDB(const UserDBLocation& location,
                                 const std::optional<DeviceKey>& device_key, ILogger* log) {
  const auto ctx = Context::NewWorkerThreadContext(Context::NONE);
  LogLine(log, ctx, "setDB: cache_dir: " + location.cache_dir, LogLevel_Info);

  std::optional<DeviceKey> random_device_key;
  if (!device_key) {
    LogLine(log, ctx, "setDB: using random device key", LogLevel_Info);
    random_device_key = DeviceKey::KeyGen();
  }
  const DeviceKey& device = device_key ? *device_key : *random_device_key;

  std::vector<uint8_t> key = UserDBKey(device);
  const auto wipe_key = gsl::finally([&key] { jexobox::util::wipe_bytes(key.data(), key.size()); });

  const std::string path = GetDBFilepath(location, key, log, ctx);
  return std::make_unique<Conn>(path.c_str(), key);
}

}  // namespace jexobase::db
