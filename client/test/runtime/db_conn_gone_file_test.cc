// A connection whose file was removed behind its back (by the host, or
// anything else on the device): nothing it does later makes the file anew.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db_test_support.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");
const std::vector<uint8_t> kOtherKey = Bytes("another key of thirty-two bytes!");

// A rekey reads the file afresh to tell the key it is under: the file gone,
// that read finds nothing, and the rekey fails saying so. An empty file made
// there in its place would read under any key, and the rekey would report
// success over a database whose rows are gone.
TEST(DBConnGoneFileTest, ARekeyOfAFileRemovedBehindItsBackFailsAndMakesNoFile) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>& to;
  };
  for (const Case& c : {Case{"ToTheKeyItIsUnder", kKey}, Case{"ToAnotherKey", kOtherKey}}) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string path = dir.str() + "/a.db";
    db::Conn conn(path.c_str(), kKey);
    conn.Exec("CREATE TABLE t (v TEXT)");
    conn.Exec("INSERT INTO t (v) VALUES ('stored')");
    ASSERT_TRUE(std::filesystem::remove(path));

    bool failed = false;
    try {
      conn.Rekey(c.to);
    } catch (const db::Error&) {
      failed = true;
    }
    EXPECT_TRUE(failed) << "the rekey reported success over a file that is gone";
    EXPECT_FALSE(std::filesystem::exists(path)) << "the rekey made the file anew";
    // Later writes fail, rather than report rows stored in a file that is
    // gone, and make nothing there either.
    bool write_failed = false;
    try {
      conn.Exec("INSERT INTO t (v) VALUES ('since')");
    } catch (const db::Error&) {
      write_failed = true;
    }
    EXPECT_TRUE(write_failed) << "a write into the file gone reported success";
    EXPECT_FALSE(std::filesystem::exists(path)) << "a statement made the file anew";
  }
}

}  // namespace
}  // namespace jexobase
