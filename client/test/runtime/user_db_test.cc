/*
 * Checks how db::OpenUserDB names, encrypts, opens and refuses a user's SQLite database, judged by
 * the files on disk and the lines a RecordingLogger collects. db::UserDBFilepath tells a test
 * which file an open will use, and WriteMarker and Markers put a row in and read it back to show
 * that a connection works. Tests that touch the disk work in a TempDir of their own, so no state
 * passes between them. Log lines are mostly compared as whole strings, so a change of wording
 * fails here.
 */
#include "runtime/db/user_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/recording_logger.h"
#include "runtime/db/error.h"
#include "runtime/db_test_support.h"
#include "support/locked_database_file.h"
#include "support/marker_rows.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using testing::Markers;
using testing::ReadFileBytes;
using testing::RecordingLogger;
using testing::TempDir;
using testing::WriteMarker;

// User and device are fixed, so two locations with the same directory and dev flag name the same
// file; the directory is what keeps tests apart.
db::UserDBLocation Location(const std::string& cache_dir, bool dev = false) {
  return db::UserDBLocation{cache_dir, "u1", "d1", dev};
}

// Keeps the order of logging, so a test can compare the whole list or take back() as the line that
// ended a refused open.
std::vector<std::string> Lines(const RecordingLogger& log) {
  std::vector<std::string> lines;
  for (const auto& entry : log.entries()) lines.push_back(entry.line);
  return lines;
}

bool HasLineStartingWith(const RecordingLogger& log, const std::string& prefix) {
  for (const auto& entry : log.entries()) {
    // rfind with position 0 can match only at the start of the line, so a prefix further in does
    // not count.
    if (entry.line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(UserDBTest, FileIsNamedAfterUserDeviceAndServer) {
  // Digests by sha256sum: SHA-256("u1:d1") = d42bb5e194a1a736c1fe7e0aaf705eee021b...,
  // SHA-256("u1:") = ce02b346b9531bfcc6fa67884241c2837a86...
  struct Case {
    db::UserDBLocation location;
    std::string path;
  };
  // The name takes the first 32 hex digits of the digest. An empty device still hashes the colon
  // ("u1:"), and the directory is joined with "/" as given, so "/cache/" yields a double slash.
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
  for (const std::string cache_dir : {"", ":memory:"}) {
    RecordingLogger log;
    const auto conn = db::OpenUserDB(Location(cache_dir), DeviceKey::KeyGen(), &log);
    // The whole list is compared, so a "db filepath: " line, as a file database logs, would fail
    // this.
    EXPECT_EQ(Lines(log), std::vector<std::string>{"setDB: cache_dir: " + cache_dir})
        << "no file named";
    WriteMarker(*conn, "in memory");
    EXPECT_EQ(Markers(*conn), std::vector<std::string>{"in memory"});
  }

  // Without a device key the memory database gets a throw-away key.
  RecordingLogger log;
  const auto conn = db::OpenUserDB(Location(":memory:"), std::nullopt, &log);
  // The extra parentheses keep the macro from splitting the braced list at its comma.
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
    // conn goes out of scope before the file is read as raw bytes and opened a second time.
    const auto conn = db::OpenUserDB(location, device_key, &log);
    WriteMarker(*conn, "stored state marker");
  }
  EXPECT_EQ(Lines(log),
            (std::vector<std::string>{"setDB: cache_dir: " + dir.str(), "db filepath: " + path}));
  EXPECT_EQ(log.entries()[0].level, LogLevel_Info);
  // No Context is passed to the open, yet its lines carry a worker-thread one.
  EXPECT_TRUE(log.entries()[0].ctx->IsWorkerThread());

  const std::string file = ReadFileBytes(path);
  // Stops here on a short file: an empty one would pass both checks below without proving any
  // encryption.
  ASSERT_GE(file.size(), 16u);
  // A plain SQLite file starts with these 15 characters and a NUL. The length is given because a
  // string built from the literal alone would end before the NUL, and 15 bytes never equal 16.
  EXPECT_NE(file.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(file.find("stored state marker"), std::string::npos);

  RecordingLogger reopen_log;
  const auto again = db::OpenUserDB(location, device_key, &reopen_log);
  EXPECT_EQ(Markers(*again), std::vector<std::string>{"stored state marker"});
  EXPECT_FALSE(HasLineStartingWith(reopen_log, "Unable"));
}

// A memory database can do with a throw-away key, but a file written under one could not be read
// at the next open.
TEST(UserDBTest, AFileDatabaseNeedsADeviceKey) {
  TempDir dir;
  const auto location = Location(dir.str());
  RecordingLogger log;
  EXPECT_THROW(db::OpenUserDB(location, std::nullopt, &log), db::Error);
  EXPECT_EQ(Lines(log).back(),
            "Unable to connect to SQLite db, the user's database cannot be opened: no device key "
            "to open it");
  // The refusal leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(db::UserDBFilepath(location)));
}

// A file that is there but cannot be opened or read may still hold the
// user's state: the open refuses and says why, never starts the user on an
// empty database, and leaves the file as it was. One that will never read
// again names the path whose removal starts the user over.
TEST(UserDBTest, AFileThatCannotBeOpenedRefusesAndIsKept) {
  // SQLite does not read a file when it opens it, so a wrong key, foreign bytes or a lock shows
  // only at the first statement. That is why all three reasons begin with this step.
  const std::string prepare = "9001: Prepare: SELECT 1 FROM sqlite_master;: ";
  struct Case {
    std::string name;
    // Leaves the user's file as the case has it, under `key` or not.
    std::function<void(const db::UserDBLocation&, const DeviceKey& key)> make_file;
    std::string reason;
    bool way_back;  // the reason names the file to remove
  };
  const std::vector<Case> cases = {
      {"under another key",
       [](const db::UserDBLocation& location, const DeviceKey&) {
         // The random key is gone after this statement, so the device key used later cannot match
         // the file.
         WriteMarker(*db::OpenUserDB(location, DeviceKey::KeyGen(), nullptr), "other");
       },
       prepare + "file is not a database", true},
      {"not a database",
       [](const db::UserDBLocation& location, const DeviceKey&) {
         testing::WriteFileBytes(db::UserDBFilepath(location), std::string(4096, 'g'));
       },
       prepare + "file is not a database", true},
      {"locked by another connection",
       [](const db::UserDBLocation& location, const DeviceKey& key) {
         // The file itself is good and under the right key; only the lock taken in the loop below
         // makes the open fail.
         WriteMarker(*db::OpenUserDB(location, key, nullptr), "kept");
       },
       prepare + "database is locked", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto location = Location(dir.str());
    const std::string path = db::UserDBFilepath(location);
    const DeviceKey device_key = DeviceKey::KeyGen();
    c.make_file(location, device_key);
    // Taken before the refused open, to prove afterwards that not one byte changed.
    const std::string file = ReadFileBytes(path);
    const std::string reason =
        c.reason + (c.way_back ? "; the file is kept, for it holds the chain tails this device "
                                 "verified: remove " +
                                     path + " to start the user over"
                               : "; the file is busy: another connection holds it; it is kept "
                                 "as it is, with the chain tails this device verified: try "
                                 "again once it is released");

    RecordingLogger log;
    try {
      // Declared inside the try so that the open's exception releases the lock on its way out,
      // before the file is read again below.
      std::optional<testing::LockedDatabaseFile> locked;
      if (!c.way_back) locked.emplace(path, device_key);
      db::OpenUserDB(location, device_key, &log);
      ADD_FAILURE() << "opened";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.get_error_code(), 9001);
      EXPECT_EQ(e.get_error_msg(), "the user's database cannot be opened: " + reason);
    }
    // The log line carries the same text as the exception, after its own prefix.
    EXPECT_EQ(Lines(log).back(),
              "Unable to connect to SQLite db, the user's database cannot be opened: " + reason);
    EXPECT_EQ(log.entries().back().level, LogLevel_Critical);
    EXPECT_EQ(ReadFileBytes(path), file);

    // A busy file is only waited for, so the removal below applies just to files that will never
    // read again.
    if (!c.way_back) continue;
    // The host removes the file: the user starts over on an empty one.
    ASSERT_TRUE(std::filesystem::remove(path));
    const auto conn = db::OpenUserDB(location, device_key, nullptr);
    EXPECT_TRUE(Markers(*conn).empty());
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
  // This fails at the open itself, not at Prepare as above, and the advice is to try again rather
  // than to remove a file.
  EXPECT_EQ(Lines(log).back(),
            "Unable to connect to SQLite db, the user's database cannot be opened: 9001: Sqlite "
            "open: unable to open database file; the file cannot be reached or read; it is kept "
            "as it is, with the chain tails this device verified: try again once it reads");
  // The open must not replace what stands in the directory's place.
  EXPECT_EQ(ReadFileBytes(blocker), "not a directory");
}

}  // namespace
}  // namespace jexobase
