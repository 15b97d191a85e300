// A connection whose file's name another process re-points while a rekey
// is undecided: whatever the name leads to by the time the key is settled,
// the connection runs on the file it opened, or on none.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db_test_support.h"
#include "support/failing_writes_vfs.h"
#include "support/stepped_busy_clock.h"

namespace jexobase {
namespace {

using testing::Bytes;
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
      const TempDir dir;
      std::filesystem::create_directory(dir.str() + "/store");
      const std::string path = dir.str() + "/store/a.db";
      testing::FailingWritesVfs disk;
      db::Conn conn(path.c_str(), kKey);
      conn.Exec("CREATE TABLE t (v TEXT)");
      conn.Exec("INSERT INTO t (v) VALUES ('copied')");
      std::filesystem::copy_file(path, dir.str() + "/older.db");
      conn.Exec("INSERT INTO t (v) VALUES ('the floor')");
      const std::string copy = ReadFileBytes(dir.str() + "/older.db");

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

}  // namespace
}  // namespace jexobase
