// A user's connection is shared by every component of that user, on any
// thread. While one component holds a write batch open, a statement another
// component runs on the same connection joins it: these rows hold what that
// other component was told against what became durable.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db/write_batch.h"
#include "runtime/db_test_support.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");

class DBWriteBatchSharedConnectionTest : public ::testing::Test {
 protected:
  DBWriteBatchSharedConnectionTest() { shared.Exec("CREATE TABLE t (k TEXT)"); }

  unsigned int RowsSeenElsewhere() const {
    unsigned int rows = 0;
    other_process.QueryRow("SELECT count(*) FROM t").Scan(&rows);
    return rows;
  }

  TempDir dir;
  const std::string path = dir.str() + "/db.enc.db";
  // The user's connection, and another connection of the same file (another
  // process, or a copy of the client reading it).
  const db::Conn shared{path.c_str(), kKey};
  const db::Conn other_process{path.c_str(), kKey};
};

// Another connection holds a read open, so the batch's commit cannot take
// the file (busy past the time-out) and is rolled back. The component that
// wrote on the shared connection meanwhile was told its write succeeded; it
// is gone with the batch, and nobody tells it. Alone, that write would have
// failed itself and said so. Sound: a write that returns is durable, or the
// caller hears that it is not (the batch keeps other users of the
// connection out, or writes them on their own).
TEST_F(DBWriteBatchSharedConnectionTest,
       Finding_AWriteAnotherThreadWasToldSucceededIsNotLostWithAFailedBatch) {
  other_process.Exec("BEGIN");
  RowsSeenElsewhere();  // holds the file's shared lock until the read ends

  db::WriteBatch batch(shared);
  bool told_success = false;
  std::thread another_component([&] {
    try {
      shared.Exec("INSERT INTO t VALUES (?)", std::string("another component's row"));
      told_success = true;
    } catch (const db::Error&) {
    }
  });
  another_component.join();
  EXPECT_THROW(batch.Commit(), db::Error);
  other_process.Exec("COMMIT");

  if (told_success) {
    EXPECT_EQ(RowsSeenElsewhere(), 1u) << "a write reported done was lost";
  }
}

}  // namespace
}  // namespace jexobase
