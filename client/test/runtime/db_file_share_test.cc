/*
 * Checks that an object fetched by type through a connection belongs to the database file, not to
 * that connection. Connections to one file get the same object, while another file, or each
 * in-memory database, gets its own. The object outlasts the connection that first asked for it,
 * and the count of shared files falls back once the connections and held objects are gone.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/file_share.h"
#include "runtime/db_test_support.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");

// Guard and OtherGuard have the same layout, so nothing but the type tells their slots apart.
struct Guard {
  int value = 0;
};
struct OtherGuard {
  int value = 0;
};

TEST(DBFileShareTest, EveryConnectionToAFileSharesItsObjectsAndNoOtherDoes) {
  TempDir dir;
  const std::string path = dir.str() + "/a.db";
  const db::Conn first(path.c_str(), kKey);
  // A different spelling of the first path, which must still lead to the same share.
  const db::Conn again((dir.str() + "/./a.db").c_str(), kKey);
  const db::Conn other_file((dir.str() + "/b.db").c_str(), kKey);
  const db::Conn memory(":memory:", kKey);
  const db::Conn other_memory(":memory:", kKey);

  const std::shared_ptr<Guard> guard = first.PerFile<Guard>();
  EXPECT_EQ(again.PerFile<Guard>(), guard);
  EXPECT_EQ(first.PerFile<Guard>(), guard);
  EXPECT_NE(other_file.PerFile<Guard>(), guard);
  EXPECT_NE(memory.PerFile<Guard>(), other_memory.PerFile<Guard>());
  EXPECT_EQ(memory.PerFile<Guard>(), memory.PerFile<Guard>());
  // One slot a type.
  EXPECT_NE(static_cast<void*>(first.PerFile<OtherGuard>().get()), static_cast<void*>(guard.get()));
}

TEST(DBFileShareTest, AShareLastsWhileAConnectionToItsFileIsOpen) {
  TempDir dir;
  const std::string path = dir.str() + "/a.db";
  auto first = std::make_unique<db::Conn>(path.c_str(), kKey);
  first->PerFile<Guard>()->value = 7;
  // Opened before the first closes, so the file always has a connection; a Guard made anew would
  // read 0, not 7.
  const db::Conn second(path.c_str(), kKey);
  first.reset();
  EXPECT_EQ(second.PerFile<Guard>()->value, 7);
}

// A process that signs users in and out for long keeps no share of a file
// no connection holds, however many it opened.
TEST(DBFileShareTest, OpeningAndClosingDatabasesLeavesNoShareBehind) {
  TempDir dir;
  const std::size_t before = db::FileShare::FilesSharedForTests();
  for (const int files : {25, 100}) {
    SCOPED_TRACE(files);
    std::vector<std::unique_ptr<db::Conn>> open;
    for (int i = 0; i < files; ++i) {
      const std::string path = dir.str() + "/" + std::to_string(i) + ".db";
      open.push_back(std::make_unique<db::Conn>(path.c_str(), kKey));
      open.push_back(std::make_unique<db::Conn>(path.c_str(), kKey));
      open.push_back(std::make_unique<db::Conn>(":memory:", kKey));
      open.back()->PerFile<Guard>();
      open.front()->PerFile<Guard>();
    }
    // For 25 files there are 75 connections, yet the count rises by 25: second connections and
    // in-memory ones add nothing.
    EXPECT_EQ(db::FileShare::FilesSharedForTests(), before + static_cast<std::size_t>(files));
    // A lock's holder keeps its file's share until it lets go.
    const std::shared_ptr<Guard> held = open.front()->PerFile<Guard>();
    open.clear();
    EXPECT_EQ(db::FileShare::FilesSharedForTests(), before + 1);
    // This last reference ends with the loop pass, so the next pass starts from `before` again.
    EXPECT_EQ(held.use_count(), 1);
  }
  EXPECT_EQ(db::FileShare::FilesSharedForTests(), before);
}

}  // namespace
}  // namespace jexobase
