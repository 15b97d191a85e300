// The file a connection is of, as SQLite's own descriptor tells it: a
// descriptor SQLite takes over from a closed connection, connections of one
// file and of several opening at once, and the descriptors given back over
// long runs of opens.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db_test_support.h"
#include "support/marker_rows.h"
#include "support/staged_sqlite_calls.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::IsTheFileAt;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");

// While another connection of the process holds a lock of the file, a
// connection of it that closes leaves SQLite its descriptor (closing it
// would drop the other's lock), and the next connection of the file takes
// that over instead of opening one: it is told its file all the same, and
// runs on it.
TEST(DBConnOpenedFileTest, ADescriptorSQLiteTakesOverIsOfTheConnectionsFile) {
  const TempDir dir;
  const std::string name = db::DatabaseFileName(dir.str() + "/a.db");
  const db::Conn locking(name.c_str(), kKey);
  testing::WriteMarker(locking, "the file's");
  locking.Exec("BEGIN IMMEDIATE");
  {
    EXPECT_EQ(testing::Markers(db::Conn(name.c_str(), kKey)),
              std::vector<std::string>{"the file's"});
  }
  std::unique_ptr<db::Conn> taking;
  {
    const testing::StagedSQLiteCalls staged(name, [](testing::StagedSQLiteCalls::At) {});
    taking = std::make_unique<db::Conn>(name.c_str(), kKey);
    ASSERT_EQ(staged.Reached(testing::StagedSQLiteCalls::At::kAfterOpen), 0)
        << "SQLite opened the file afresh: nothing was taken over";
  }
  EXPECT_TRUE(IsTheFileAt(taking->File().opened, name));
  EXPECT_EQ(testing::Markers(*taking), std::vector<std::string>{"the file's"});
  locking.Exec("COMMIT");
  EXPECT_NO_THROW(taking->Rekey(kKey)) << "the taken-over file did not read as its own";
  testing::WriteMarker(*taking, "written since");
  EXPECT_EQ(testing::Markers(locking), (std::vector<std::string>{"the file's", "written since"}));
}

// Threads open connections at once, each of a file of its own and of one
// they share, some while another holds a lock of it (so that descriptors
// are taken over): each is told the file it runs on, whichever thread
// opened what meanwhile.
TEST(DBConnOpenedFileTest, ConnectionsOpeningAtOnceAreEachToldTheirOwnFile) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  const TempDir dir;
  const std::string shared = db::DatabaseFileName(dir.str() + "/shared.db");
  const db::Conn locking(shared.c_str(), kKey);
  testing::WriteMarker(locking, "shared");
  locking.Exec("BEGIN IMMEDIATE");
  std::vector<std::string> told_wrong[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = db::DatabaseFileName(dir.str() + "/own" + std::to_string(t) + ".db");
      for (int round = 0; round < kRounds; ++round) {
        for (const std::string* name : {&own, &shared}) {
          try {
            const db::Conn conn(name->c_str(), kKey);
            if (!IsTheFileAt(conn.File().opened, *name)) told_wrong[t].push_back(*name);
          } catch (const db::Error& e) {
            told_wrong[t].push_back(*name + ": " + e.what());
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  locking.Exec("COMMIT");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(told_wrong[t], std::vector<std::string>{}) << t;
}

// Rounds of opens, of a file afresh, of one whose descriptor is taken over,
// and of a rekey's fresh reads: after N and 4N rounds the process holds the
// descriptors it held before.
TEST(DBConnOpenedFileTest, RoundsOfOpensGiveBackTheirDescriptors) {
  const TempDir dir;
  const std::string name = dir.str() + "/a.db";
  const auto rounds = [&](int count) {
    for (int round = 0; round < count; ++round) {
      db::Conn conn(name.c_str(), kKey);
      conn.Rekey(kKey);
      conn.Exec("BEGIN IMMEDIATE");
      // The first leaves its descriptor to SQLite, the second takes it over.
      { const db::Conn leaving(name.c_str(), kKey); }
      { const db::Conn taking(name.c_str(), kKey); }
      conn.Exec("COMMIT");
    }
  };
  rounds(1);
  const std::size_t descriptors = testing::OpenDescriptorCount();
  for (const int count : {3, 12}) {
    SCOPED_TRACE(count);
    rounds(count);
    EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
  }
}

}  // namespace
}  // namespace jexobase
