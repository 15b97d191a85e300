#include "runtime/db/user_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/protocol_constants.h"
#include "core/recording_logger.h"
#include "runtime/db/error.h"
#include "runtime/db_test_support.h"
#include "support/locked_database_file.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using testing::ReadFileBytes;
using testing::RecordingLogger;
using testing::TempDir;

const std::string kRemovingLine = "Unable to connect to SQLite db, removing database directory at ";

db::UserDBLocation Location(const std::string& cache_dir, bool dev = false) {
  return db::UserDBLocation{cache_dir, "u1", "d1", dev};
}

std::vector<std::string> Lines(const RecordingLogger& log) {
  std::vector<std::string> lines;
  for (const auto& entry : log.entries()) lines.push_back(entry.line);
  return lines;
}

bool HasLineStartingWith(const RecordingLogger& log, const std::string& prefix) {
  for (const auto& entry : log.entries()) {
    if (entry.line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void WriteMarker(const db::Conn& conn, const std::string& marker) {
  conn.Exec("CREATE TABLE IF NOT EXISTS t (v TEXT);");
  conn.Exec("INSERT INTO t (v) VALUES(?)", marker);
}

// The markers in the database, or none when it has no table t.
std::vector<std::string> Markers(const db::Conn& conn) {
  std::vector<std::string> markers;
  unsigned int tables = 0;
  conn.QueryRow("SELECT count(*) FROM sqlite_master WHERE name='t'").Scan(&tables);
  if (tables == 0) return markers;
  const db::Rows rows = conn.Query("SELECT v FROM t");
  while (rows.step_row_or_done() == SQLITE_ROW) {
    markers.emplace_back();
    rows.Scan(&markers.back());
  }
  return markers;
}

std::vector<uint8_t> SQLiteKeyOf(const DeviceKey& key) {
  return key.DeriveSymmetricKey(CtxClientKDFSQLite);
}

TEST(UserDBTest, FileIsNamedAfterUserDeviceAndServer) {
  // Digests by sha256sum: SHA-256("u1:d1") = d42bb5e194a1a736c1fe7e0aaf705eee021b...,
  // SHA-256("u1:") = ce02b346b9531bfcc6fa67884241c2837a86...
  struct Case {
    db::UserDBLocation location;
    std::string path;
  };
  const Case cases[] = {
      {{"/cache", "u1", "d1", false}, "/cache/jexobase_d42bb5e194a1a736c1fe7e0aaf705eee.enc.db"},
      {{"/cache", "u1", "d1", true}, "/cache/dev-jexobase_d42bb5e194a1a736c1fe7e0aaf705eee.enc.db"},
      {{"/cache", "u1", "", false}, "/cache/jexobase_ce02b346b9531bfcc6fa67884241c283.enc.db"},
      {{"/cache/", "u1", "d1", false}, "/cache//jexobase_d42bb5e194a1a736c1fe7e0aaf705eee.enc.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::UserDBFilepath(c.location), c.path);
  }
}

TEST(UserDBTest, NoCacheDirectoryMeansMemory) {
  const auto key = SQLiteKeyOf(DeviceKey::KeyGen());
  for (const std::string cache_dir : {"", ":memory:"}) {
    RecordingLogger log;
    EXPECT_EQ(db::GetDBFilepath(Location(cache_dir), key, &log, nullptr), ":memory:");
    EXPECT_TRUE(log.entries().empty()) << cache_dir;
  }

  // Without a device key the memory database gets a throw-away key.
  RecordingLogger log;
  const auto conn = db::OpenUserDB(Location(":memory:"), std::nullopt, &log);
  EXPECT_EQ(Lines(log), (std::vector<std::string>{"setDB: cache_dir: :memory:",
                                                  "setDB: using random device key"}));
  WriteMarker(*conn, "in memory");
  EXPECT_EQ(Markers(*conn), std::vector<std::string>{"in memory"});
}

TEST(UserDBTest, OpenedFileIsEncryptedAndReopensUnderTheSameDeviceKey) {
  TempDir dir;
  const DeviceKey device_key = DeviceKey::KeyGen();
  const auto location = Location(dir.str(), true);
  const std::string path = db::UserDBFilepath(location);
  RecordingLogger log;
  {
    const auto conn = db::OpenUserDB(location, device_key, &log);
    WriteMarker(*conn, "stored state marker");
  }
  EXPECT_EQ(Lines(log),
            (std::vector<std::string>{"setDB: cache_dir: " + dir.str(), "db filepath: " + path}));
  EXPECT_EQ(log.entries()[0].level, LogLevel_Info);
  EXPECT_TRUE(log.entries()[0].ctx->IsWorkerThread());

  const std::string file = ReadFileBytes(path);
  ASSERT_GE(file.size(), 16u);
  EXPECT_NE(file.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(file.find("stored state marker"), std::string::npos);

  RecordingLogger reopen_log;
  const auto again = db::OpenUserDB(location, device_key, &reopen_log);
  EXPECT_EQ(Markers(*again), std::vector<std::string>{"stored state marker"});
  EXPECT_FALSE(HasLineStartingWith(reopen_log, "Unable"));
}

TEST(UserDBTest, UnreadableFileIsDeletedAndMadeAgain) {
  struct Case {
    std::string name;
    bool garbage;  // else a database under another key
  };
  for (const Case& c : {Case{"other key", false}, Case{"not a database", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto location = Location(dir.str());
    const std::string path = db::UserDBFilepath(location);
    if (c.garbage) {
      testing::WriteFileBytes(path, std::string(4096, 'g'));
    } else {
      const auto first = db::OpenUserDB(location, DeviceKey::KeyGen(), nullptr);
      WriteMarker(*first, "old");
    }

    const DeviceKey new_key = DeviceKey::KeyGen();
    RecordingLogger log;
    const auto key = SQLiteKeyOf(new_key);
    EXPECT_EQ(db::GetDBFilepath(location, key, &log, nullptr), path);
    const auto lines = Lines(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], kRemovingLine + path +
                            "9001: Prepare: SELECT 1 FROM sqlite_master;: file is not a database");
    EXPECT_EQ(log.entries()[1].level, LogLevel_Critical);

    // The new file is empty, encrypted under the new key.
    {
      const auto conn = db::OpenUserDB(location, new_key, nullptr);
      EXPECT_TRUE(Markers(*conn).empty());
      WriteMarker(*conn, "new");
    }
    RecordingLogger reopen_log;
    const auto conn = db::OpenUserDB(location, new_key, &reopen_log);
    EXPECT_EQ(Markers(*conn), std::vector<std::string>{"new"});
    EXPECT_FALSE(HasLineStartingWith(reopen_log, "Unable"));
  }
}

TEST(UserDBTest, RandomDeviceKeyDatabaseIsReplacedAtTheNextStart) {
  TempDir dir;
  const auto location = Location(dir.str());
  RecordingLogger first_log;
  {
    const auto conn = db::OpenUserDB(location, std::nullopt, &first_log);
    WriteMarker(*conn, "lost");
  }
  EXPECT_EQ(Lines(first_log)[1], "setDB: using random device key");

  RecordingLogger second_log;
  const auto conn = db::OpenUserDB(location, std::nullopt, &second_log);
  EXPECT_TRUE(HasLineStartingWith(second_log, kRemovingLine));
  EXPECT_TRUE(Markers(*conn).empty());
  EXPECT_TRUE(std::filesystem::exists(db::UserDBFilepath(location)));
}

// A file that is there but cannot be opened or read still holds the user's
// state: the open refuses and says why, never starts the user on an empty
// database, and leaves the file as it was.
TEST(UserDBTest, AFileThatCannotBeOpenedRefusesAndIsKept) {
  struct Case {
    std::string name;
    // Opens the user's database in the case's conditions.
    std::function<void(const db::UserDBLocation&, const DeviceKey&, RecordingLogger&)> open;
    std::string reason;
    int removals;
  };
  int removals = 0;
  const auto count_removals = [&removals](int result) {
    return [&removals, result](const char*) {
      ++removals;
      return result;
    };
  };
  const std::vector<Case> cases = {
      {"locked by another connection",
       [&](const db::UserDBLocation& location, const DeviceKey& key, RecordingLogger& log) {
         const testing::LockedDatabaseFile locked(db::UserDBFilepath(location), key);
         db::internal::GetDBFilepath(location, SQLiteKeyOf(key), &log, nullptr, count_removals(0));
       },
       "9001: Prepare: SELECT 1 FROM sqlite_master;: database is locked", 0},
      {"under another key, and cannot be deleted",
       [&](const db::UserDBLocation& location, const DeviceKey&, RecordingLogger& log) {
         db::internal::GetDBFilepath(location, SQLiteKeyOf(DeviceKey::KeyGen()), &log, nullptr,
                                     count_removals(-1));
       },
       "couldn't delete db file", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removals = 0;
    TempDir dir;
    const auto location = Location(dir.str());
    const DeviceKey device_key = DeviceKey::KeyGen();
    WriteMarker(*db::OpenUserDB(location, device_key, nullptr), "kept");

    RecordingLogger log;
    try {
      c.open(location, device_key, log);
      ADD_FAILURE() << "opened";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.get_error_code(), 9001);
      EXPECT_EQ(e.get_error_msg(), "the user's database cannot be opened: " + c.reason);
    }
    EXPECT_EQ(removals, c.removals);
    EXPECT_EQ(Lines(log).back(),
              "Unable to connect to SQLite db, the user's database cannot be opened: " + c.reason);
    EXPECT_EQ(Markers(*db::OpenUserDB(location, device_key, nullptr)),
              std::vector<std::string>{"kept"});
  }
}

TEST(UserDBTest, AnUnreachableDirectoryRefusesTheOpen) {
  TempDir dir;
  // A regular file where the cache directory should be: as root, permission
  // bits would not stop the open.
  const std::string blocker = dir.str() + "/cache";
  testing::WriteFileBytes(blocker, "not a directory");

  RecordingLogger log;
  EXPECT_THROW(db::OpenUserDB(Location(blocker), DeviceKey::KeyGen(), &log), db::Error);
  EXPECT_EQ(Lines(log).back(),
            "Unable to connect to SQLite db, the user's database cannot be opened: 9001: Sqlite "
            "open: unable to open database file");
  EXPECT_FALSE(HasLineStartingWith(log, kRemovingLine));
  EXPECT_EQ(ReadFileBytes(blocker), "not a directory");
}

}  // namespace
}  // namespace jexobase
