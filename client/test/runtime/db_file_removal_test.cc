#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/database_file_removal.h"
#include "runtime/db_test_support.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");

// However the removal names the file a connection holds, the file stays and
// the connection goes on writing; it goes as the connection closes.
TEST(DBFileRemovalTest, AFileAConnectionHoldsGoesAsItCloses) {
  struct Spelling {
    const char* name;
    std::string (*of)(const std::string& dir);
  };
  const std::vector<Spelling> spellings = {
      {"AsOpened", [](const std::string& dir) { return dir + "/a.db"; }},
      {"ThroughADot", [](const std::string& dir) { return dir + "/./a.db"; }},
      {"ThroughItsParent",
       [](const std::string& dir) {
         return dir + "/../" + std::filesystem::path(dir).filename().string() + "/a.db";
       }},
      {"ThroughALink",
       [](const std::string& dir) {
         std::filesystem::create_directory_symlink(dir, dir + "-link");
         return dir + "-link/a.db";
       }},
  };
  for (const Spelling& spelling : spellings) {
    SCOPED_TRACE(spelling.name);
    TempDir dir;
    const std::string path = dir.str() + "/a.db";
    const std::string named = spelling.of(dir.str());
    auto conn = std::make_unique<db::Conn>(path.c_str(), kKey);
    conn->Exec("CREATE TABLE t (v INTEGER)");

    std::error_code failed;
    EXPECT_EQ(db::RemoveDatabaseFile(named, failed), db::FileRemoved::kStillOpen);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NO_THROW(conn->Exec("INSERT INTO t VALUES (1)"));
    std::uint64_t rows = 0;
    conn->QueryRow("SELECT COUNT(*) FROM t").Scan(&rows);
    EXPECT_EQ(rows, 1u);

    conn.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(db::RemoveDatabaseFile(named, failed), db::FileRemoved::kGone);
    std::error_code ignored;
    std::filesystem::remove(dir.str() + "-link", ignored);
  }
}

// A read made through a connection keeps its handle open after the Conn is
// gone (a sign-out replaced the connection while another thread read): the
// file counts as open until the last read through it ends, and goes then.
TEST(DBFileRemovalTest, AFileAReadOutlivingItsConnectionHoldsGoesAsTheReadEnds) {
  struct Read {
    const char* name;
    std::function<std::shared_ptr<void>(const db::Conn&)> made;
  };
  const std::vector<Read> reads = {
      {"Row",
       [](const db::Conn& conn) {
         return std::make_shared<db::Row>(conn.QueryRow("SELECT v FROM t"));
       }},
      {"Rows",
       [](const db::Conn& conn) {
         auto rows = std::make_shared<db::Rows>(conn.Query("SELECT v FROM t"));
         EXPECT_EQ(rows->step_row_or_done(), SQLITE_ROW);
         return rows;
       }},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    TempDir dir;
    const std::string path = dir.str() + "/a.db";
    auto conn = std::make_unique<db::Conn>(path.c_str(), kKey);
    conn->Exec("CREATE TABLE t (v INTEGER)");
    conn->Exec("INSERT INTO t VALUES (1), (2)");
    std::shared_ptr<void> reading = read.made(*conn);
    conn.reset();

    std::error_code failed;
    EXPECT_EQ(db::RemoveDatabaseFile(path, failed), db::FileRemoved::kStillOpen);
    EXPECT_TRUE(std::filesystem::exists(path));

    reading.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A file opened again after its removal was asked, while still held, is in
// use again: it stays past every close, for a later removal to decide.
TEST(DBFileRemovalTest, AFileOpenedAgainBeforeItsLastCloseStays) {
  struct Order {
    const char* name;
    bool first_closes_first;
  };
  for (const Order order : {Order{"FirstClosesFirst", true}, Order{"ReopenedClosesFirst", false}}) {
    SCOPED_TRACE(order.name);
    TempDir dir;
    const std::string path = dir.str() + "/a.db";
    auto first = std::make_unique<db::Conn>(path.c_str(), kKey);
    first->Exec("CREATE TABLE t (v INTEGER)");
    std::error_code failed;
    EXPECT_EQ(db::RemoveDatabaseFile(path, failed), db::FileRemoved::kStillOpen);
    auto reopened = std::make_unique<db::Conn>(path.c_str(), kKey);
    (order.first_closes_first ? first : reopened).reset();
    (order.first_closes_first ? reopened : first).reset();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(db::RemoveDatabaseFile(path, failed), db::FileRemoved::kGone);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// Of openers of one name, the first makes the file, and every later one
// finds that making: the file made opens as a database under the key. As
// it goes, now or as its last connection closes, the removal tells that
// making once; a file made again of that name is another making, and one
// this process did not make is told as none.
TEST(DBFileRemovalTest, EachMakingOfAFileIsToldOnceAsItGoes) {
  struct Way {
    const char* name;
    bool held;    // a connection holds it as the removal is asked
    bool others;  // not made by this process
  };
  for (const Way way : {Way{"Now", false, false}, Way{"AtItsLastClose", true, false},
                        Way{"NotMadeHere", false, true}}) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    const std::string path = dir.str() + "/a.db";
    if (way.others) testing::WriteFileBytes(path, "");
    const db::FileMade made = db::MakeUnlessThere(path);
    EXPECT_EQ(made != 0, !way.others);
    EXPECT_EQ(db::MakeUnlessThere(db::DatabaseFileName(dir.str() + "/./a.db")), made)
        << "made twice";
    auto conn = std::make_unique<db::Conn>(path.c_str(), kKey);
    conn->Exec("CREATE TABLE t (v INTEGER)");
    if (!way.held) conn.reset();
    std::vector<db::FileMade> told;
    std::error_code failed;
    const auto gone = [&told](const db::DatabaseFile& went) { told.push_back(went.made); };
    EXPECT_EQ(db::RemoveDatabaseFile(path, failed, gone),
              way.held ? db::FileRemoved::kStillOpen : db::FileRemoved::kGone);
    EXPECT_EQ(told.empty(), way.held) << "told while a connection held it";
    conn.reset();
    EXPECT_EQ(told, std::vector<db::FileMade>{made});
    EXPECT_FALSE(std::filesystem::exists(path));
    const db::FileMade again = db::MakeUnlessThere(path);
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, made);
  }
}

// One file has one making however its path is spelled, and a file beside
// it whose path shares its spelled name keeps its own: a `..` past a linked
// directory leads to the parent of the link's target.
TEST(DBFileRemovalTest, AMakingIsOfTheFileThePathLeadsTo) {
  struct Spelling {
    const char* name;
    const char* path;
    const char* named;
  };
  for (const Spelling spelling : {
           Spelling{"ThroughADoubledSlash", "/in/a.db", "/in//a.db"},
           Spelling{"ThroughALinkedDirectory", "/in/deeper/a.db", "/link/a.db"},
           Spelling{"PastALinkedDirectory", "/in/a.db", "/link/../a.db"},
       }) {
    SCOPED_TRACE(spelling.name);
    TempDir dir;
    std::filesystem::create_directories(dir.str() + "/in/deeper");
    std::filesystem::create_directory_symlink(dir.str() + "/in/deeper", dir.str() + "/link");
    const std::string path = dir.str() + spelling.path;
    const std::string named = dir.str() + spelling.named;
    const std::string beside = dir.str() + "/a.db";
    const db::FileMade beside_made = db::MakeUnlessThere(beside);

    const db::FileMade made = db::MakeUnlessThere(path);
    EXPECT_EQ(db::MakeUnlessThere(db::DatabaseFileName(named)), made) << "one file, two makings";
    std::vector<db::FileMade> told;
    std::error_code failed;
    EXPECT_EQ(
        db::RemoveDatabaseFile(
            named, failed, [&told](const db::DatabaseFile& went) { told.push_back(went.made); }),
        db::FileRemoved::kGone);
    EXPECT_EQ(told, std::vector<db::FileMade>{made});
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(db::MakeUnlessThere(beside), beside_made) << "the file beside lost its making";
  }
}

// A connection opened through a link (to a file not there yet, which the open
// makes) speaks of the file the link led to for its whole life: the link is
// then led elsewhere (still to it, to nothing, to a file another connection
// holds), and a removal is asked of the link or of the file's own path. A
// removal of the link takes the link alone, at once (no connection's file),
// never the file it led to, whose making stays; one of the file's own path
// waits for the connection's close and tells the file's making.
TEST(DBFileRemovalTest, AConnectionOpenedThroughALinkSpeaksOfTheFileItLedTo) {
  enum class To { kTheSameFile, kNothing, kAnotherHeldFile };
  struct Case {
    const char* name;
    To to;
    bool removes_the_link;
  };
  for (const Case c :
       {Case{"TheLinkStillLedThere", To::kTheSameFile, true},
        Case{"TheLinkLedToNothing", To::kNothing, true},
        Case{"TheLinkLedToAnotherHeldFile", To::kAnotherHeldFile, true},
        Case{"ItsOwnPathTheLinkStillLedThere", To::kTheSameFile, false},
        Case{"ItsOwnPathTheLinkLedToAnotherHeldFile", To::kAnotherHeldFile, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* sub : {"/a", "/b", "/p"}) std::filesystem::create_directory(dir.str() + sub);
    const std::string file = dir.str() + "/a/x.db";
    const std::string other = dir.str() + "/b/x.db";
    const std::string link = dir.str() + "/p/x.db";
    std::filesystem::create_symlink(file, link);
    auto conn = std::make_unique<db::Conn>(link.c_str(), kKey);
    conn->Exec("CREATE TABLE t (v INTEGER)");
    const db::DatabaseFile opened = conn->File();
    EXPECT_EQ(opened.name, file);
    EXPECT_NE(opened.made, 0u) << "the open made the file the link led to";

    std::unique_ptr<db::Conn> held;
    if (c.to == To::kAnotherHeldFile) held = std::make_unique<db::Conn>(other.c_str(), kKey);
    if (c.to != To::kTheSameFile) {
      std::filesystem::remove(link);
      std::filesystem::create_symlink(c.to == To::kNothing ? dir.str() + "/missing.db" : other,
                                      link);
    }
    std::vector<db::DatabaseFile> told;
    const auto gone = [&told](const db::DatabaseFile& went) { told.push_back(went); };
    std::error_code failed;
    EXPECT_EQ(db::RemoveDatabaseFile(c.removes_the_link ? link : file, failed, gone),
              c.removes_the_link ? db::FileRemoved::kGone : db::FileRemoved::kStillOpen);
    EXPECT_EQ(std::filesystem::is_symlink(link), !c.removes_the_link);
    EXPECT_NO_THROW(conn->Exec("INSERT INTO t VALUES (1)"));
    conn.reset();
    held.reset();
    EXPECT_EQ(std::filesystem::exists(file), c.removes_the_link);
    EXPECT_EQ(std::filesystem::exists(other), c.to == To::kAnotherHeldFile)
        << "removed through the link";
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told.front().name, c.removes_the_link ? link : file);
    EXPECT_EQ(told.front().made, c.removes_the_link ? 0u : opened.made);
    const db::FileMade again = db::Conn(file.c_str(), kKey).File().made;
    EXPECT_EQ(again == opened.made, c.removes_the_link) << "the file's making";
  }
}

// The makings of files removed behind this process's back (the host, another
// process) are not held for ever: however many rounds of making and such a
// removal, what is held comes back to where it stood.
TEST(DBFileRemovalTest, TheMakingsOfFilesGoneBehindItsBackAreNotHeldForEver) {
  TempDir dir;
  const auto rounds = [&dir](int count) {
    std::size_t most = 0;
    for (int round = 0; round < count; ++round) {
      const std::string path = dir.str() + "/" + std::to_string(round) + ".db";
      EXPECT_NE(db::MakeUnlessThere(path), 0u);
      std::filesystem::remove(path);
      most = std::max(most, db::MakingsHeldForTests());
    }
    return most;
  };
  constexpr int kRounds = 300;
  const std::size_t first = rounds(kRounds);
  EXPECT_LE(rounds(4 * kRounds), first);
}

}  // namespace
}  // namespace jexobase
