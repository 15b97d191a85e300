#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/write_batch.h"
#include "runtime/db_test_support.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");

// The writer's batch on one connection and what another connection of the
// same file reads.
class DBWriteBatchTest : public ::testing::Test {
 protected:
  DBWriteBatchTest() { writer.Exec("CREATE TABLE t (k TEXT)"); }

  unsigned int RowsSeenElsewhere() const {
    unsigned int rows = 0;
    reader.QueryRow("SELECT count(*) FROM t").Scan(&rows);
    return rows;
  }
  void Insert(const std::string& k) const { writer.Exec("INSERT INTO t VALUES (?)", k); }

  TempDir dir;
  const std::string path = dir.str() + "/db.enc.db";
  const db::Conn writer{path.c_str(), kKey};
  const db::Conn reader{path.c_str(), kKey};
};

TEST_F(DBWriteBatchTest, ItsWritesBecomeDurableTogetherAtTheCommit) {
  db::WriteBatch batch(writer);
  Insert("a");
  Insert("b");
  EXPECT_EQ(RowsSeenElsewhere(), 0u);
  batch.Commit();
  EXPECT_EQ(RowsSeenElsewhere(), 2u);
}

// As each write would have been alone: what ran before the exception is
// kept, and the connection is out of the batch (a new one begins).
TEST_F(DBWriteBatchTest, AScopeLeftByAnExceptionCommitsWhatRanAndEndsTheBatch) {
  EXPECT_THROW(
      {
        const db::WriteBatch batch(writer);
        Insert("a");
        throw std::runtime_error("a failed step");
      },
      std::runtime_error);
  EXPECT_EQ(RowsSeenElsewhere(), 1u);
  db::WriteBatch next(writer);
  Insert("b");
  next.Commit();
  EXPECT_EQ(RowsSeenElsewhere(), 2u);
}

}  // namespace
}  // namespace jexobase
