#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/database_file_removal.h"
#include "runtime/db/error.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "support/failing_writes_vfs.h"
#include "support/lead_link.h"
#include "support/marker_rows.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::LeadTo;
using testing::Markers;
using testing::TempDir;
using testing::WriteMarker;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");

// The regular files under `dir`, links not followed.
std::vector<std::string> FilesUnder(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (std::filesystem::is_regular_file(entry.symlink_status())) {
      files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A stored file reached by any spelling a host may give (its cache directory
// a link, the file a link, links to links, `..` past a linked directory)
// opens as that file, with what it holds, never as a new empty one beside
// it; its journal is the file's, beside it.
TEST(DBFileLinkVariantsTest, AStoredFileOpensWithWhatItHoldsHoweverItIsReached) {
  struct Case {
    const char* name;
    // Lays out links under `dir` to `stored` (dir/real/x.db) and gives the
    // path to open.
    std::function<std::string(const std::string& dir, const std::string& stored)> spell;
  };
  const std::vector<Case> cases = {
      {"AsItIs", [](const std::string&, const std::string& stored) { return stored; }},
      {"ALinkedHomeDirectory",
       [](const std::string& dir, const std::string&) {
         std::filesystem::create_directory_symlink(dir + "/real", dir + "/home");
         return dir + "/home/x.db";
       }},
      {"ARelativeLinkedHomeDirectory",
       [](const std::string& dir, const std::string&) {
         std::filesystem::create_directory_symlink("real", dir + "/home");
         return dir + "/home/x.db";
       }},
      {"TheFileARelativeLink",
       [](const std::string& dir, const std::string&) {
         std::filesystem::create_directory(dir + "/p");
         std::filesystem::create_symlink("../real/x.db", dir + "/p/x.db");
         return dir + "/p/x.db";
       }},
      {"ALinkToALink",
       [](const std::string& dir, const std::string& stored) {
         std::filesystem::create_symlink(stored, dir + "/first.db");
         std::filesystem::create_symlink("first.db", dir + "/second.db");
         return dir + "/second.db";
       }},
      {"UpPastALinkedDirectory",
       [](const std::string& dir, const std::string&) {
         std::filesystem::create_directories(dir + "/real/deep");
         std::filesystem::create_directory_symlink(dir + "/real/deep", dir + "/deep");
         return dir + "/deep/../x.db";
       }},
      {"ALinkedDirectoryThenALinkedFile",
       [](const std::string& dir, const std::string&) {
         std::filesystem::create_directory(dir + "/p");
         std::filesystem::create_symlink("../real/x.db", dir + "/p/x.db");
         std::filesystem::create_directory_symlink(dir + "/p", dir + "/home");
         return dir + "/home/x.db";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.str() + "/real");
    const std::string stored = dir.str() + "/real/x.db";
    WriteMarker(db::Conn(stored.c_str(), kKey), "stored");
    const std::string path = c.spell(dir.str(), stored);

    const db::Conn conn(path.c_str(), kKey);
    EXPECT_EQ(conn.File().name, stored);
    EXPECT_EQ(Markers(conn), std::vector<std::string>{"stored"});
    conn.Exec("BEGIN IMMEDIATE");
    WriteMarker(conn, "written");
    EXPECT_EQ(FilesUnder(dir.path()), (std::vector<std::string>{stored, stored + "-journal"}))
        << "the journal beside the file, and nothing else made";
    conn.Exec("COMMIT");
    EXPECT_EQ(Markers(db::Conn(stored.c_str(), kKey)),
              (std::vector<std::string>{"stored", "written"}));
    EXPECT_EQ(FilesUnder(dir.path()), std::vector<std::string>{stored});
  }
}

// A file an earlier release left in write-ahead-log mode, with committed
// rows still in its log (it stopped before writing them back), reads those
// rows when opened through a link: the log is the file's, beside it, not
// beside the link.
TEST(DBFileLinkVariantsTest, AStoredFilesRowsInItsWriteAheadLogReadThroughALink) {
  TempDir dir;
  for (const char* sub : {"/live", "/real", "/p"}) {
    std::filesystem::create_directory(dir.str() + sub);
  }
  const std::string live = dir.str() + "/live/x.db";
  const std::string stored = dir.str() + "/real/x.db";
  {
    const db::Conn conn(live.c_str(), kKey);
    conn.Exec("PRAGMA journal_mode=WAL;");
    conn.Exec("PRAGMA wal_autocheckpoint=0;");
    WriteMarker(conn, "in the log");
    // What a stop before the write-back leaves on the disk.
    for (const char* part : {"", "-wal"}) {
      std::filesystem::copy_file(live + part, stored + part);
    }
    std::filesystem::copy_file(live, dir.str() + "/live/bare.db");
  }
  EXPECT_TRUE(Markers(db::Conn((dir.str() + "/live/bare.db").c_str(), kKey)).empty())
      << "the rows are not in the log alone";
  const std::string link = dir.str() + "/p/x.db";
  std::filesystem::create_symlink(stored, link);
  const db::Conn conn(link.c_str(), kKey);
  EXPECT_EQ(Markers(conn), std::vector<std::string>{"in the log"});
}

// What is no file (memory, a temporary database) has no name to share, and
// what no file can be opened as (a directory, a loop of links) refuses,
// making nothing.
TEST(DBFileLinkVariantsTest, WhatIsNoFileOpensOnlyAsItselfAndMakesNothing) {
  TempDir dir;
  for (const char* path : {":memory:", ""}) {
    SCOPED_TRACE(path);
    const db::Conn one(path, kKey);
    const db::Conn two(path, kKey);
    EXPECT_TRUE(one.File().name.empty());
    WriteMarker(one, "one");
    EXPECT_TRUE(Markers(two).empty()) << "two databases in memory are two";
  }
  std::filesystem::create_directory(dir.str() + "/sub");
  std::filesystem::create_symlink(dir.str() + "/loop-b", dir.str() + "/loop-a");
  std::filesystem::create_symlink(dir.str() + "/loop-a", dir.str() + "/loop-b");
  for (const std::string& path : {dir.str() + "/sub", dir.str() + "/loop-a"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(
        {
          const db::Conn conn(path.c_str(), kKey);
          Markers(conn);
        },
        db::Error);
  }
  EXPECT_TRUE(FilesUnder(dir.path()).empty()) << "made a file";
}

// A user's file checked under the device's key is the file the user is
// started on: a link on the way led elsewhere between the check and the
// open (to a file under another key, or to nothing) neither starts the user
// on an empty database over the stored one nor hands back a connection the
// check never read.
TEST(DBFileLinkVariantsTest, TheUsersFileCheckedIsTheFileOpened) {
  enum class Led { kTheFile, kTheDirectory };
  enum class To { kAFileUnderAnotherKey, kNothing };
  struct Case {
    const char* name;
    Led led;
    To to;
  };
  for (const Case c :
       {Case{"TheFileToAnotherKeys", Led::kTheFile, To::kAFileUnderAnotherKey},
        Case{"TheFileToNothing", Led::kTheFile, To::kNothing},
        Case{"TheDirectoryToAnotherKeys", Led::kTheDirectory, To::kAFileUnderAnotherKey},
        Case{"TheDirectoryToNothing", Led::kTheDirectory, To::kNothing}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* sub : {"/a", "/b", "/cache"})
      std::filesystem::create_directory(dir.str() + sub);
    const DeviceKey device_key = DeviceKey::KeyGen();
    const std::string cache = dir.str() + (c.led == Led::kTheDirectory ? "/home" : "/cache");
    const db::UserDBLocation location{cache, "u1", "d1", false};
    const std::string file_name = std::filesystem::path(db::UserDBFilepath(location)).filename();
    const std::string stored = dir.str() + "/a/" + file_name;
    const std::string elsewhere = dir.str() + "/b/" + file_name;
    const std::string link = c.led == Led::kTheDirectory ? cache : db::UserDBFilepath(location);
    std::filesystem::create_symlink(c.led == Led::kTheDirectory ? dir.str() + "/a" : stored, link);
    WriteMarker(*db::OpenUserDB(location, device_key, nullptr), "stored");
    ASSERT_TRUE(std::filesystem::exists(stored));
    if (c.to == To::kAFileUnderAnotherKey) {
      WriteMarker(db::Conn(elsewhere.c_str(), Bytes("another key under which it was made")),
                  "other");
    }

    testing::FailingWritesVfs disk;
    disk.AtTheNextCloseOfADatabase(
        [&] { LeadTo(link, c.led == Led::kTheDirectory ? dir.str() + "/b" : elsewhere); });
    std::unique_ptr<db::Conn> conn;
    try {
      conn = db::OpenUserDB(location, device_key, nullptr);
    } catch (const db::Error&) {
      // Refused, and said why: sound.
    }
    disk.AtTheNextCloseOfADatabase(nullptr);
    if (conn == nullptr) continue;
    EXPECT_EQ(conn->File().name, stored) << "opened another file than the one checked";
    std::vector<std::string> markers;
    EXPECT_NO_THROW(markers = Markers(*conn)) << "handed back a file the check never read";
    EXPECT_EQ(markers, std::vector<std::string>{"stored"}) << "the stored rows read as none";
  }
}

// A rekey whose rewrite fails part way gives up its handle and opens the
// file again under the old key: it opens the file the connection opened,
// however the link it was opened through leads since, and never reads
// another file as its own; one whose name is now a link refuses.
TEST(DBFileLinkVariantsTest, AReopenAfterAFailedRekeyIsOfTheFileOpened) {
  enum class Since { kTheLinkLedElsewhere, kTheFileReplacedByALink };
  for (const Since since : {Since::kTheLinkLedElsewhere, Since::kTheFileReplacedByALink}) {
    SCOPED_TRACE(since == Since::kTheLinkLedElsewhere ? "TheLinkLedElsewhere"
                                                      : "TheFileReplacedByALink");
    TempDir dir;
    testing::FailingWritesVfs disk;
    for (const char* sub : {"/a", "/b", "/p"}) std::filesystem::create_directory(dir.str() + sub);
    const std::string file = dir.str() + "/a/x.db";
    const std::string other = dir.str() + "/b/x.db";
    const std::string link = dir.str() + "/p/x.db";
    std::filesystem::create_symlink(file, link);
    WriteMarker(db::Conn(other.c_str(), kKey), "other");
    {
      db::Conn conn(link.c_str(), kKey);
      WriteMarker(conn, "stored");
      if (since == Since::kTheLinkLedElsewhere) {
        LeadTo(link, other);
      } else {
        std::filesystem::rename(file, dir.str() + "/a/moved.db");
        std::filesystem::create_symlink(other, file);
      }
      disk.Arm(SQLITE_OPEN_MAIN_DB, 1, testing::FailingWritesVfs::kUntilDisarmed,
               testing::FailingWritesVfs::Step::kSync);
      EXPECT_THROW(conn.Rekey(Bytes("another key of thirty-two bytes!")), db::Error);
      disk.Disarm();
      try {
        EXPECT_EQ(Markers(conn), std::vector<std::string>{"stored"}) << "read another file";
        WriteMarker(conn, "after");
      } catch (const db::Error&) {
        EXPECT_EQ(since, Since::kTheFileReplacedByALink) << "refused its own file";
      }
    }
    EXPECT_EQ(Markers(db::Conn(other.c_str(), kKey)), std::vector<std::string>{"other"})
        << "another file written";
  }
}

// Two contexts opening one file at once on two threads, one through a link,
// one by its own name, open it as one file with one share: a removal asked
// meanwhile waits for both, and what each writes the other reads.
TEST(DBFileLinkVariantsTest, TwoSpellingsOpenedAtOnceOnTwoThreadsAreOneFile) {
  {
    // SQLite's first file open in a process resets its randomness on a
    // setting it leaves unguarded (harmless, and its own): a file opened
    // here first, so that the two threads below race on the naming alone.
    TempDir first;
    db::Conn opened((first.str() + "/first.db").c_str(), kKey);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    std::filesystem::create_directory(dir.str() + "/real");
    const std::string stored = dir.str() + "/real/x.db";
    std::filesystem::create_directory_symlink(dir.str() + "/real", dir.str() + "/home");
    const std::string linked = dir.str() + "/home/x.db";
    std::unique_ptr<db::Conn> by_link;
    std::unique_ptr<db::Conn> by_name;
    std::thread other([&] { by_link = std::make_unique<db::Conn>(linked.c_str(), kKey); });
    by_name = std::make_unique<db::Conn>(stored.c_str(), kKey);
    other.join();
    EXPECT_EQ(by_link->File().name, by_name->File().name);
    EXPECT_EQ(by_link->File().made, by_name->File().made) << "one making of one file";
    WriteMarker(*by_link, "linked");
    EXPECT_EQ(Markers(*by_name), std::vector<std::string>{"linked"});
    std::error_code failed;
    EXPECT_EQ(db::RemoveDatabaseFile(stored, failed), db::FileRemoved::kStillOpen);
    by_name.reset();
    EXPECT_TRUE(std::filesystem::exists(stored)) << "removed under the linked connection";
    by_link.reset();
    EXPECT_FALSE(std::filesystem::exists(stored));
  }
}

}  // namespace
}  // namespace jexobase
