#include <gtest/gtest.h>
#include <sqlite3.h>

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
#include "support/check_failure.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");
constexpr const char* kMarker = "a database file still open was to be removed";

// However the removal names the file a connection holds, the file stays,
// the connection goes on writing, and the test build reports the attempt;
// once the connection closes, the same removal takes the file.
TEST(DBFileRemovalTest, AFileAConnectionHoldsStaysUntilItCloses) {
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

    const testing::KeptCheckFailures kept(kMarker);
    std::error_code failed;
    EXPECT_EQ(db::RemoveDatabaseFile(named, failed), db::FileRemoved::kStillOpen);
    EXPECT_EQ(kept.failures().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NO_THROW(conn->Exec("INSERT INTO t VALUES (1)"));

    conn.reset();
    EXPECT_EQ(db::RemoveDatabaseFile(named, failed), db::FileRemoved::kGone);
    EXPECT_FALSE(failed);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(kept.failures().size(), 1u);
    std::error_code ignored;
    std::filesystem::remove(dir.str() + "-link", ignored);
  }
}

// A read made through a connection keeps its handle open after the Conn is
// gone (a sign-out replaced the connection while another thread read): the
// file counts as open until the last read through it ends.
TEST(DBFileRemovalTest, AFileAReadOutlivingItsConnectionHoldsStaysUntilTheReadEnds) {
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

    const testing::KeptCheckFailures kept(kMarker);
    std::error_code failed;
    EXPECT_EQ(db::RemoveDatabaseFile(path, failed), db::FileRemoved::kStillOpen);
    EXPECT_EQ(kept.failures().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(path));

    reading.reset();
    EXPECT_EQ(db::RemoveDatabaseFile(path, failed), db::FileRemoved::kGone);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
}  // namespace jexobase
