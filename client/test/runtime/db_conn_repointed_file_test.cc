// A connection whose file's name another process re-points while a rekey
// is undecided: whatever the name leads to by the time the key is settled,
// the connection runs on the file it opened, or on none.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db_test_support.h"
#include "support/failing_writes_vfs.h"
#include "support/marker_rows.h"
#include "support/staged_sqlite_calls.h"
#include "support/stepped_busy_clock.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::IsTheFileAt;
using testing::ReadFileBytes;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");
const std::vector<uint8_t> kNewKey = Bytes("another key of thirty-two bytes!");
const std::vector<uint8_t> kLaterKey = Bytes("the later key of thirty-two byte");

unsigned int CountRows(const db::Conn& conn) {
  unsigned int count = 0;
  conn.QueryRow("SELECT count(*) FROM t").Scan(&count);
  return count;
}

// The rows a fresh connection reads in `path` under the first of `keys`
// that reads it; 0 when none does.
unsigned int RowsUnderEither(const std::string& path, const std::vector<uint8_t>& a,
                             const std::vector<uint8_t>& b) {
  for (const std::vector<uint8_t>* key : {&a, &b}) {
    try {
      const db::Conn fresh(path.c_str(), *key);
      return CountRows(fresh);
    } catch (const db::Error&) {
    }
  }
  return 0;
}

// A connection of "store/a.db" in a fresh directory, through a disk whose
// writes can be made to fail, with rows "copied" then "the floor", and a
// copy of its file as it was between them at older.db (`copy`, its bytes).
struct WithAnOlderCopy {
  WithAnOlderCopy() {
    conn.Exec("CREATE TABLE t (v TEXT)");
    conn.Exec("INSERT INTO t (v) VALUES ('copied')");
    std::filesystem::copy_file(path, dir.str() + "/older.db");
    conn.Exec("INSERT INTO t (v) VALUES ('the floor')");
    copy = ReadFileBytes(dir.str() + "/older.db");
  }
  const TempDir dir;
  const std::string path =
      (std::filesystem::create_directory(dir.str() + "/store"), dir.str() + "/store/a.db");
  testing::FailingWritesVfs disk;
  db::Conn conn{path.c_str(), kKey};
  std::string copy;
};

// A rekey that no fresh read could check leaves the connection without a
// handle until a statement reads the file afresh and opens it again. If the
// name then leads to another database (an older copy of the file put in its
// place, or another directory in place of its own holding one), reading
// and opening that one would move the connection onto it: the rows written
// since the copy (a chain tail stored as the floor) would be gone from what
// the user reads, and its writes would go to a file the user's store is not.
// The settling refuses instead, and once the name leads to the connection's
// own file again, the connection reads it whole.
TEST(DBConnRepointedFileTest, AnUndecidedRekeySettlesOnlyOnTheFileTheConnectionOpened) {
  struct Repoint {
    const char* name;
    // Puts the older copy at `name` in `dir`'s "store", the live file moved
    // aside; gives back where the live file is now.
    std::function<std::string(const TempDir& dir)> put;
    // Puts the live file back at its name.
    std::function<void(const TempDir& dir)> back;
  };
  struct Settle {
    const char* name;
    std::function<void(db::Conn&)> run;
  };
  const std::vector<Repoint> repoints = {
      {"AnOlderCopyRenamedOverTheName",
       [](const TempDir& dir) {
         std::filesystem::rename(dir.str() + "/store/a.db", dir.str() + "/store/live.db");
         std::filesystem::rename(dir.str() + "/older.db", dir.str() + "/store/a.db");
         return dir.str() + "/store/live.db";
       },
       [](const TempDir& dir) {
         std::filesystem::rename(dir.str() + "/store/live.db", dir.str() + "/store/a.db");
       }},
      {"AnotherDirectoryInThePlaceOfItsOwn",
       [](const TempDir& dir) {
         std::filesystem::rename(dir.str() + "/store", dir.str() + "/moved");
         std::filesystem::create_directory(dir.str() + "/store");
         std::filesystem::rename(dir.str() + "/older.db", dir.str() + "/store/a.db");
         return dir.str() + "/moved/a.db";
       },
       [](const TempDir& dir) {
         std::filesystem::remove_all(dir.str() + "/store");
         std::filesystem::rename(dir.str() + "/moved", dir.str() + "/store");
       }},
  };
  const std::vector<Settle> settles = {
      {"ByARead", [](db::Conn& conn) { (void)CountRows(conn); }},
      {"ByAWrite", [](db::Conn& conn) { conn.Exec("INSERT INTO t (v) VALUES ('since')"); }},
      {"ByALaterRekey", [](db::Conn& conn) { conn.Rekey(kLaterKey); }},
  };
  for (const Repoint& repoint : repoints) {
    for (const Settle& settle : settles) {
      SCOPED_TRACE(std::string(repoint.name) + "/" + settle.name);
      WithAnOlderCopy at;
      const TempDir& dir = at.dir;
      const std::string& path = at.path;
      testing::FailingWritesVfs& disk = at.disk;
      db::Conn& conn = at.conn;
      const std::string& copy = at.copy;

      const testing::SteppedBusyClock clock;
      disk.TakeFilesAtTheNextRelease();
      bool unchecked = false;
      try {
        conn.Rekey(kNewKey);
      } catch (const db::Error& e) {
        unchecked = e.get_error_msg().find("could not be checked") != std::string::npos;
      }
      disk.Free();
      ASSERT_TRUE(unchecked) << "the rekey was to be left undecided";

      const std::string live = repoint.put(dir);
      bool refused = false;
      try {
        settle.run(conn);
      } catch (const db::Error&) {
        refused = true;
      }
      EXPECT_TRUE(refused) << "the connection settled on the copy at its name";
      EXPECT_TRUE(ReadFileBytes(path) == copy) << "the connection wrote to the copy at its name";
      EXPECT_EQ(RowsUnderEither(live, kNewKey, kKey), 2u) << "the live file lost its rows";

      repoint.back(dir);
      EXPECT_EQ(CountRows(conn), 2u) << "the connection does not read its own file again";
    }
  }
}

// The host renames between SQLite's open of a connection's file and
// anything the library looks at by name afterwards, stepping back for the
// look: whatever the name leads to then, the connection's file is the one
// SQLite's descriptor is of. At its first open, that is the file it runs
// on, told as such; opened again (a rekey's fresh read), another file
// SQLite opened fails the open, however the name is made to look.
TEST(DBConnRepointedFileTest, AConnectionsFileIsTheOneSQLitesDescriptorIsOf) {
  using At = testing::StagedSQLiteCalls::At;
  struct Paths {
    std::string name;
    std::string aside;
    std::string other;
    std::string other_aside;
  };
  // Puts the other file at the name, the connection's aside; and back.
  // Each does nothing when the name is already so.
  const auto other_in = [](const Paths& p) {
    if (!std::filesystem::exists(p.other_aside)) return;
    std::filesystem::rename(p.name, p.aside);
    std::filesystem::rename(p.other_aside, p.name);
  };
  const auto own_back = [](const Paths& p) {
    if (!std::filesystem::exists(p.aside)) return;
    std::filesystem::rename(p.name, p.other_aside);
    std::filesystem::rename(p.aside, p.name);
  };
  struct Case {
    const char* name;
    // Opened again, by a rekey's read of the file, or at the first open.
    bool again;
    // What is at the name before and after each of SQLite's calls of it:
    // the connection's file (own) or the other.
    bool own_at[4];
  };
  const std::vector<Case> cases = {
      // Before open, after open, before a look, after it.
      {"AnotherRenamedOverAsSQLiteOpened", false, {true, false, false, false}},
      {"AnotherRenamedOverThatStepsBackForEachLook", false, {true, false, true, false}},
      {"AnotherOpenedAgainThatStepsAsideForEachLook", true, {false, true, false, true}},
  };
  // Each case on its own, so that one failing still runs the others.
  const auto run = [&](const Case& c) {
    const TempDir dir;
    const Paths p{db::DatabaseFileName(dir.str() + "/a.db"), dir.str() + "/aside.db",
                  dir.str() + "/other.db", dir.str() + "/other_aside.db"};
    testing::WriteMarker(db::Conn(p.other_aside.c_str(), kKey), "the other file's");
    const auto stage = [&](At at) {
      if (c.own_at[static_cast<int>(at)]) {
        own_back(p);
      } else {
        other_in(p);
      }
    };
    std::unique_ptr<db::Conn> conn;
    if (c.again) {
      conn = std::make_unique<db::Conn>(p.name.c_str(), kKey);
      testing::WriteMarker(*conn, "the connection's");
      const testing::StagedSQLiteCalls staged(p.name, stage);
      EXPECT_ANY_THROW(conn->Rekey(kKey)) << "the rekey read another file than its own";
      ASSERT_GE(staged.Reached(At::kAfterOpen), 1);
      EXPECT_TRUE(IsTheFileAt(conn->File().opened, p.name));
      EXPECT_EQ(testing::Markers(*conn), (std::vector<std::string>{"the connection's"}));
    } else {
      testing::WriteFileBytes(p.name, "");
      {
        const testing::StagedSQLiteCalls staged(p.name, stage);
        ASSERT_NO_THROW(conn = std::make_unique<db::Conn>(p.name.c_str(), kKey));
        ASSERT_EQ(staged.Reached(At::kAfterOpen), 1);
      }
      EXPECT_TRUE(IsTheFileAt(conn->File().opened, p.aside))
          << "the connection is told of another file than the one it runs on";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// While an undecided rekey leaves the connection without a handle, nothing
// of the process holds its file open: the host removes it and makes files
// until the system gives one the freed inode number, an older copy of the
// database written in it, and puts that at the name. Told apart by device
// and inode number alone, it would pass for the connection's file, and the
// settling would move the connection onto the older copy.
TEST(DBConnRepointedFileTest, AnUndecidedRekeyNeverSettlesOnAFileGivenItsFreedInodeNumber) {
  WithAnOlderCopy at;
  db::Conn& conn = at.conn;

  {
    const testing::SteppedBusyClock clock;
    at.disk.TakeFilesAtTheNextRelease();
    EXPECT_ANY_THROW(conn.Rekey(kNewKey));
    at.disk.Free();
  }
  ASSERT_TRUE(conn.File().opened);
  const ino_t freed = static_cast<ino_t>(conn.File().opened->inode);
  std::filesystem::remove(at.path);
  std::string made;
  bool given = false;
  for (int attempt = 0; attempt < 64 && !given; ++attempt) {
    made = at.dir.str() + "/store/made" + std::to_string(attempt);
    testing::WriteFileBytes(made, at.copy);
    struct stat at {};
    ASSERT_EQ(::stat(made.c_str(), &at), 0);
    given = at.st_ino == freed;
  }
  std::filesystem::rename(made, at.path);

  bool refused = false;
  try {
    (void)CountRows(conn);
  } catch (const db::Error&) {
    refused = true;
  }
  EXPECT_TRUE(refused) << "the connection settled on the older copy"
                       << (given ? " given its file's inode number" : "");
  EXPECT_TRUE(ReadFileBytes(at.path) == at.copy) << "the connection wrote to the older copy";
}

}  // namespace
}  // namespace jexobase
