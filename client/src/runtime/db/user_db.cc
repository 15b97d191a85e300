#include "runtime/db/user_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>

#include "core/context.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "core/logger.h"
#include "core/protocol_constants.h"
#include "runtime/db/database_file_removal.h"
#include "runtime/db/error.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::db {
namespace {

// Hex digits of the user-and-device digest that go into the file name.
constexpr std::size_t kDigestHexDigits = 32;

void LogLine(ILogger* log, const std::shared_ptr<Context>& ctx, const std::string& line,
             LogLevel level) {
  if (log != nullptr) log->Log(ctx, line, level);
}

// The primary code of SQLite's error, if `e` is one.
int PrimaryCode(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err == nullptr ? SQLITE_OK : err->get_rc() & 0xff;
}

// Whether SQLite said the file is no database it can read under the key:
// the way a file made under another key shows, and a garbled one.
bool IsNoDatabaseUnderTheKey(const std::exception& e) { return PrimaryCode(e) == SQLITE_NOTADB; }

// What the host may do about a file that did not read, after SQLite's
// reason. Only a file that will never read again by itself is the host's to
// remove; one that may read later is to be tried again, for removing it
// would lose what it holds.
std::string WayOut(const std::exception& e, const std::string& path) {
  const int primary = PrimaryCode(e);
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
    return "; the file is kept, for it holds the chain tails this device verified: remove " + path +
           " to start the user over";
  }
  const bool busy = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  return std::string(busy ? "; the file is busy: another connection holds it"
                          : "; the file cannot be reached or read") +
         "; it is kept as it is, with the chain tails this device verified: try again once it " +
         (busy ? "is released" : "reads");
}

// A file that cannot be opened or read (busy, locked, unreachable, under
// another key, damaged) may still hold the user's state, among it the tails
// of the chains the user verified: a database started empty in its place
// would let a rolled-back chain pass. The user is not started without it,
// and the file is kept; one that will never read again is the host's to
// remove, which starts the user over from what the key server serves.
[[noreturn]] void Refuse(ILogger* log, const std::shared_ptr<Context>& ctx, const std::string& path,
                         const std::exception& e) {
  const std::string reason =
      std::string("the user's database cannot be opened: ") + e.what() + WayOut(e, path);
  LogLine(log, ctx, "Unable to connect to SQLite db, " + reason, LogLevel_Critical);
  throw Error(reason);
}

// The user's database under the key derived from `device_key`: the one in
// memory, or the file, read under the key through the very connection
// handed back, for a path named again may lead elsewhere. The first read of
// a keyed file is where a wrong key fails.
std::unique_ptr<Conn> OpenUnder(const UserDBLocation& location, const DeviceKey& device_key) {
  std::vector<uint8_t> key = UserDBKey(device_key);
  const jexobox::util::BytesWiper wipe_key{&key};
  if (InMemory(location)) return std::make_unique<Conn>(SQLiteMemoryDB.c_str(), key);
  auto conn = std::make_unique<Conn>(UserDBFilepath(location).c_str(), key);
  conn->Exec("SELECT 1 FROM sqlite_master;");
  return conn;
}

}  // namespace

bool InMemory(const UserDBLocation& location) {
  return location.cache_dir.empty() || location.cache_dir == SQLiteMemoryDB;
}

std::string UserDBFilepath(const UserDBLocation& location) {
  const auto digest = jexobox::sha256::sha256(location.uid + ":" + location.jb_device_id);
  const std::string digest_hex = hexEncodeUnchecked(digest).substr(0, kDigestHexDigits);
  return location.cache_dir + kPathSeparator + (location.dev_key_server ? "dev-" : "") +
         SQLiteDefaultFilename + "_" + digest_hex + SQLiteDefaultFilenameExt;
}

bool IsUserDBFileName(const std::string& name, bool dev_key_server) {
  const std::string head = (dev_key_server ? "dev-" : "") + SQLiteDefaultFilename + "_";
  const std::size_t length = head.size() + kDigestHexDigits + SQLiteDefaultFilenameExt.size();
  if (name.size() != length || name.compare(0, head.size(), head) != 0 ||
      name.compare(length - SQLiteDefaultFilenameExt.size(), std::string::npos,
                   SQLiteDefaultFilenameExt) != 0) {
    return false;
  }
  const auto digest = name.begin() + static_cast<std::ptrdiff_t>(head.size());
  return std::all_of(digest, digest + kDigestHexDigits,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> ListUserDBFiles(const std::string& cache_dir, bool dev_key_server) {
  std::vector<std::string> names;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(cache_dir)) {
    std::string name = entry.path().filename().string();
    // A file a removal set aside is listed as the name it goes back to, for
    // the removal asked of that name to put it back.
    if (std::optional<std::string> from = SetAsideFrom(name)) name = std::move(*from);
    if (IsUserDBFileName(name, dev_key_server)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<uint8_t> UserDBKey(const DeviceKey& device_key) {
  return device_key.DeriveSymmetricKey(CtxClientKDFSQLite);
}

std::unique_ptr<Conn> OpenUserDB(const UserDBLocation& location,
                                 const std::vector<const DeviceKey*>& device_keys, ILogger* log) {
  const auto ctx = Context::NewWorkerThreadContext(Context::NONE);
  LogLine(log, ctx, "setDB: cache_dir: " + location.cache_dir, LogLevel_Info);

  if (device_keys.empty()) {
    // A file keyed at random could never be read again, and would refuse
    // every later sign-in of the user.
    if (!InMemory(location)) {
      const std::string reason = "the user's database cannot be opened: no device key to open it";
      LogLine(log, ctx, "Unable to connect to SQLite db, " + reason, LogLevel_Critical);
      throw Error(reason);
    }
    LogLine(log, ctx, "setDB: using random device key", LogLevel_Info);
    return OpenUnder(location, DeviceKey::KeyGen());
  }
  if (InMemory(location)) return OpenUnder(location, *device_keys.front());

  const std::string path = UserDBFilepath(location);
  LogLine(log, ctx, "db filepath: " + path, LogLevel_Info);
  for (std::size_t i = 0;; ++i) {
    try {
      return OpenUnder(location, *device_keys[i]);
    } catch (const std::exception& e) {
      // Only a file that reads, under another key, may be under the next
      // one: a file that did not read at all tells nothing of its key.
      if (!IsNoDatabaseUnderTheKey(e) || i + 1 == device_keys.size()) Refuse(log, ctx, path, e);
    }
  }
}

std::unique_ptr<Conn> OpenUserDB(const UserDBLocation& location,
                                 const std::optional<DeviceKey>& device_key, ILogger* log) {
  std::vector<const DeviceKey*> device_keys;
  if (device_key) device_keys.push_back(&*device_key);
  return OpenUserDB(location, device_keys, log);
}

}  // namespace jexobase::db
