#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/jb_device_id.h"
#include "api/user_id.h"
#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db/error_no_rows.h"
#include "runtime/db_test_support.h"
#include "support/failing_writes_vfs.h"
#include "support/freed_memory_watch.h"
#include "support/long_run_rounds.h"
#include "support/stepped_busy_clock.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::ReadFileBytes;
using testing::SteppedBusyClock;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");

db::Conn MemoryConn() { return db::Conn(":memory:", kKey); }

// Runs f and returns the db::Error it throws; fails the test when it throws
// nothing.
template <typename F>
db::Error CatchDBError(F&& f) {
  try {
    f();
  } catch (const db::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no db::Error thrown";
  return db::Error("none");
}

TEST(DBErrorTest, CarriesCodesAndSqliteText) {
  const db::Error with_rc("Sqlite open", SQLITE_CANTOPEN);
  EXPECT_EQ(with_rc.get_error_code(), 9001);
  EXPECT_EQ(with_rc.get_ext_code(), 35);
  EXPECT_EQ(with_rc.get_rc(), SQLITE_CANTOPEN);
  EXPECT_EQ(with_rc.get_error_msg(), "Sqlite open: unable to open database file");
  EXPECT_STREQ(with_rc.what(), "9001: Sqlite open: unable to open database file");

  const db::Error fixed("a check of the wrapper");
  EXPECT_EQ(fixed.get_rc(), 0);
  EXPECT_EQ(fixed.get_error_msg(), "a check of the wrapper");
  EXPECT_EQ(fixed.get_ext_code(), 35);

  const db::ErrorNoRows no_rows("ErrorNoRows", SQLITE_DONE);
  const db::Error& as_error = no_rows;
  const InternalError& as_internal = no_rows;
  EXPECT_EQ(as_error.get_error_msg(), "ErrorNoRows: no more rows available");
  EXPECT_EQ(as_internal.get_error_code(), 9001);
}

TEST(DBConnTest, OpenOfAnUnreachablePathThrows) {
  TempDir dir;
  const std::string blocker = dir.str() + "/not_a_directory";
  testing::WriteFileBytes(blocker, "x");
  const std::string path = blocker + "/db.enc.db";
  const db::Error e = CatchDBError([&] { db::Conn conn(path.c_str(), kKey); });
  EXPECT_EQ(e.get_rc(), SQLITE_CANTOPEN);
  EXPECT_EQ(e.get_error_msg(), "Sqlite open: unable to open database file");
  EXPECT_EQ(ReadFileBytes(blocker), "x");
}

TEST(DBConnTest, PrepareTakesExactlyOneStatement) {
  const db::Conn conn = MemoryConn();
  struct Case {
    std::string sql;
    bool accepted;
  };
  const Case cases[] = {
      {"SELECT 1;", true},
      {"SELECT 1", true},
      {"SELECT 1; ", false},
      {"SELECT 1;SELECT 2;", false},
      {"SELECT 1; -- comment", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    if (c.accepted) {
      EXPECT_NO_THROW(conn.Exec(c.sql));
      continue;
    }
    const db::Error e = CatchDBError([&] { conn.Exec(c.sql); });
    EXPECT_EQ(e.get_error_msg(), "Stmt::Prepare: SQL parser consumed subset of from: " + c.sql);
    EXPECT_EQ(e.get_rc(), 0);
  }
}

TEST(DBConnTest, RefusedStatementNamesItsText) {
  const db::Conn conn = MemoryConn();
  const db::Error e = CatchDBError([&] { conn.Exec("SELEC 1;"); });
  EXPECT_EQ(e.get_rc(), SQLITE_ERROR);
  EXPECT_EQ(e.get_error_msg(), "Prepare: SELEC 1;: SQL logic error");
  const db::Error missing = CatchDBError([&] { conn.QueryRow("SELECT x FROM missing_table"); });
  EXPECT_EQ(missing.get_error_msg(), "Prepare: SELECT x FROM missing_table: SQL logic error");
}

TEST(DBConnTest, FailedStepIsAnErrorAndNeverNoRows) {
  const db::Conn conn = MemoryConn();
  // abs() of the smallest 64-bit integer fails while the statement runs.
  const std::string overflow = "SELECT abs(-9223372036854775808);";
  const db::Error exec = CatchDBError([&] { conn.Exec(overflow); });
  EXPECT_EQ(exec.get_error_msg(), "Sqlite: Step did not return row or done: SQL logic error");
  EXPECT_EQ(exec.get_rc(), SQLITE_ERROR);

  try {
    conn.QueryRow(overflow);
    ADD_FAILURE() << "no error";
  } catch (const db::ErrorNoRows&) {
    ADD_FAILURE() << "a failed step was reported as no rows";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.get_error_msg(), "Sqlite: Step did not return row or done: SQL logic error");
  }

  const db::Rows rows = conn.Query(overflow);
  const db::Error step = CatchDBError([&] { rows.step_row_or_done(); });
  EXPECT_EQ(step.get_rc(), SQLITE_ERROR);
}

TEST(DBConnTest, QueryRowWithoutARowThrowsErrorNoRows) {
  const db::Conn conn = MemoryConn();
  conn.Exec("CREATE TABLE t (k TEXT);");
  try {
    conn.QueryRow("SELECT k FROM t WHERE k=?", std::string("absent"));
    ADD_FAILURE() << "no error";
  } catch (const db::ErrorNoRows& e) {
    EXPECT_EQ(e.get_rc(), SQLITE_DONE);
    EXPECT_EQ(e.get_error_msg(), "ErrorNoRows: no more rows available");
  }
}

TEST(DBConnTest, UnsignedBindLimits) {
  const db::Conn conn = MemoryConn();

  unsigned int u32 = 0;
  conn.QueryRow("SELECT ?", 2147483647u).Scan(&u32);
  EXPECT_EQ(u32, 2147483647u);
  const db::Error u32_error = CatchDBError([&] { conn.QueryRow("SELECT ?", 2147483648u); });
  EXPECT_EQ(u32_error.get_error_msg(),
            "Unable to bind unsigned int to int, 2147483648 > 2147483647");
  EXPECT_EQ(u32_error.get_rc(), 0);

  uint64_t u64 = 0;
  conn.QueryRow("SELECT ?", uint64_t{9223372036854775807u}).Scan(&u64);
  EXPECT_EQ(u64, 9223372036854775807u);
  const db::Error u64_error =
      CatchDBError([&] { conn.QueryRow("SELECT ?", uint64_t{9223372036854775808u}); });
  EXPECT_EQ(u64_error.get_error_msg(),
            "Unable to bind uint64_t to int64_t, 9223372036854775808 > 9223372036854775807");
}

TEST(DBConnTest, ScanChecksTargetsAndSigns) {
  const db::Conn conn = MemoryConn();
  std::string a;
  std::string b;
  const db::Error too_many = CatchDBError([&] { conn.QueryRow("SELECT 'x'").Scan(&a, &b); });
  EXPECT_EQ(too_many.get_error_msg(), "Too many arguments to Row::Scan got: 2 expected: 1");
  EXPECT_EQ(too_many.get_rc(), 0);

  // Fewer targets than columns read the leading columns.
  unsigned int first = 0;
  conn.QueryRow("SELECT 7, 8").Scan(&first);
  EXPECT_EQ(first, 7u);

  unsigned int u32 = 5;
  const db::Error negative32 = CatchDBError([&] { conn.QueryRow("SELECT -1").Scan(&u32); });
  EXPECT_EQ(negative32.get_error_msg(), "narrowing error when scanning to unsigned int");
  uint64_t u64 = 5;
  const db::Error negative64 = CatchDBError([&] { conn.QueryRow("SELECT -1").Scan(&u64); });
  EXPECT_EQ(negative64.get_error_msg(), "narrowing error when scanning to uint64_t");
}

TEST(DBConnTest, BytesAndTextKeepEveryByte) {
  const db::Conn conn = MemoryConn();
  conn.Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB);");
  const std::vector<uint8_t> blob = {0x00, 0xff, 0x10, 0x00, 0x7f};
  const std::string text("a\0b", 3);
  conn.Exec("INSERT INTO t (k, v) VALUES(?, ?)", text, blob);
  conn.Exec("INSERT INTO t (k, v) VALUES(?, ?)", UserID("user"), std::vector<uint8_t>{});
  conn.Exec("INSERT INTO t (k, v) VALUES(?, NULL)", JBDeviceID("device"));

  std::vector<uint8_t> got_blob;
  std::string got_key;
  conn.QueryRow("SELECT v, k FROM t WHERE k=?", text).Scan(&got_blob, &got_key);
  EXPECT_EQ(got_blob, blob);
  EXPECT_EQ(got_key, text);

  // An empty vector is a zero-length blob, not NULL.
  std::string type;
  unsigned int length = 99;
  conn.QueryRow("SELECT typeof(v), length(v) FROM t WHERE k=?", std::string("user"))
      .Scan(&type, &length);
  EXPECT_EQ(type, "blob");
  EXPECT_EQ(length, 0u);

  // Empty and NULL columns leave the targets empty, whatever they held.
  std::vector<uint8_t> empty_target = {1, 2, 3};
  conn.QueryRow("SELECT v FROM t WHERE k=?", std::string("user")).Scan(&empty_target);
  EXPECT_TRUE(empty_target.empty());
  std::string null_target = "old";
  conn.QueryRow("SELECT v FROM t WHERE k=?", std::string("device")).Scan(&null_target);
  EXPECT_TRUE(null_target.empty());

  // A UserID target reads as the string it is.
  UserID uid;
  conn.QueryRow("SELECT k FROM t WHERE k=?", std::string("user")).Scan(&uid);
  EXPECT_EQ(uid, UserID("user"));
}

TEST(DBConnTest, RowsAreSteppedByTheCaller) {
  const db::Conn conn = MemoryConn();
  conn.Exec("CREATE TABLE t (n INTEGER, s TEXT);");
  for (unsigned int n = 1; n <= 4; ++n) {
    conn.Exec("INSERT INTO t (n, s) VALUES(?, ?)", n, "row" + std::to_string(n));
  }
  const db::Rows rows = conn.Query("SELECT n, s FROM t WHERE n >= ? ORDER BY n", 2);
  std::vector<std::string> seen;
  while (rows.step_row_or_done() == SQLITE_ROW) {
    uint64_t n = 0;
    std::string s;
    rows.Scan(&n, &s);
    seen.push_back(std::to_string(n) + s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2row2", "3row3", "4row4"}));
}

TEST(DBConnTest, ParametersNeverBecomeSql) {
  const db::Conn conn = MemoryConn();
  conn.Exec("CREATE TABLE t (k TEXT);");
  const std::string hostile = "x'); DROP TABLE t; --";
  conn.Exec("INSERT INTO t (k) VALUES(?)", hostile);
  std::string back;
  conn.QueryRow("SELECT k FROM t").Scan(&back);
  EXPECT_EQ(back, hostile);
}

TEST(DBConnTest, FileIsEncryptedAndRekeyChangesTheKey) {
  TempDir dir;
  const std::string path = dir.str() + "/rekey.db";
  const std::vector<uint8_t> new_key = Bytes("another key of thirty-two bytes!");
  {
    db::Conn conn(path.c_str(), kKey);
    conn.Exec("CREATE TABLE t (v TEXT);");
    conn.Exec("INSERT INTO t (v) VALUES(?)", std::string("plain text marker"));
    conn.Rekey(new_key);
    conn.Exec("INSERT INTO t (v) VALUES(?)", std::string("after rekey"));
  }
  const std::string file = ReadFileBytes(path);
  ASSERT_GE(file.size(), 16u);
  EXPECT_NE(file.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(file.find("plain text marker"), std::string::npos);

  {
    db::Conn old_key(path.c_str(), kKey);
    const db::Error e = CatchDBError([&] { old_key.Exec("SELECT 1 FROM sqlite_master;"); });
    EXPECT_EQ(e.get_rc(), SQLITE_NOTADB);
  }
  db::Conn conn(path.c_str(), new_key);
  unsigned int count = 0;
  conn.QueryRow("SELECT count(*) FROM t").Scan(&count);
  EXPECT_EQ(count, 2u);
}

// The file at `path`, opened afresh under `key`, holds `rows` rows in its
// table t and passes SQLite's integrity check.
void ExpectReadsWhole(const std::string& path, const std::vector<uint8_t>& key, unsigned int rows) {
  db::Conn reopened(path.c_str(), key);
  unsigned int count = 0;
  reopened.QueryRow("SELECT count(*) FROM t").Scan(&count);
  EXPECT_EQ(count, rows);
  std::string integrity;
  reopened.QueryRow("PRAGMA integrity_check;").Scan(&integrity);
  EXPECT_EQ(integrity, "ok");
}

// The file reads whole under `key` and under none of `others` but it.
void ExpectReadsWholeUnderItAlone(const std::string& path, const std::vector<uint8_t>& key,
                                  unsigned int rows,
                                  const std::vector<const std::vector<uint8_t>*>& others) {
  for (const std::vector<uint8_t>* other : others) {
    if (*other == key) continue;
    db::Conn under_other(path.c_str(), *other);
    EXPECT_EQ(CatchDBError([&] { under_other.Exec("SELECT 1 FROM sqlite_master;"); }).get_rc(),
              SQLITE_NOTADB);
  }
  ExpectReadsWhole(path, key, rows);
}

// A file to rekey, on a disk that refuses writes on cue.
struct RekeyedFile {
  TempDir dir;
  const std::string path = dir.str() + "/rekey.db";
  testing::FailingWritesVfs disk;
};

// Makes the table t with 100 rows of 512 bytes: a file whose rewrite takes
// many writes.
void FillWithRows(const db::Conn& conn) {
  conn.Exec("BEGIN;");
  conn.Exec("CREATE TABLE t (v TEXT);");
  for (int i = 0; i < 100; ++i) {
    conn.Exec("INSERT INTO t (v) VALUES(?)", std::string(512, 'a'));
  }
  conn.Exec("COMMIT;");
}

// Another connection holds the file past the busy time-out while this one
// rekeys, writing or reading: the rekey fails, and the connection goes on
// writing under the old key, so the file still reads whole under it.
TEST(DBConnTest, ARekeyOverAnotherConnectionsHoldFailsAndKeepsTheOldKey) {
  const std::vector<uint8_t> new_key = Bytes("another key of thirty-two bytes!");
  struct Hold {
    const char* name;
    std::function<void(db::Conn&)> take;
  };
  const std::vector<Hold> holds = {
      {"writing", [](db::Conn& holder) { holder.Exec("BEGIN IMMEDIATE;"); }},
      {"reading",
       [](db::Conn& holder) {
         holder.Exec("BEGIN;");
         unsigned int rows = 0;
         holder.QueryRow("SELECT count(*) FROM t").Scan(&rows);
       }},
  };
  for (const Hold& hold : holds) {
    SCOPED_TRACE(hold.name);
    TempDir dir;
    const std::string path = dir.str() + "/rekey.db";
    {
      db::Conn conn(path.c_str(), kKey);
      conn.Exec("CREATE TABLE t (v TEXT);");
      conn.Exec("INSERT INTO t (v) VALUES(?)", std::string("before"));
      {
        db::Conn holder(path.c_str(), kKey);
        hold.take(holder);
        EXPECT_EQ(CatchDBError([&] { conn.Rekey(new_key); }).get_rc(), SQLITE_BUSY);
        holder.Exec("COMMIT;");
      }
      for (int i = 0; i < 200; ++i) {
        conn.Exec("INSERT INTO t (v) VALUES(?)", std::string(512, 'a'));
      }
    }
    ExpectReadsWhole(path, kKey, 201);
  }
}

// The disk refuses writes while the rekey rewrites the file, with its lock
// held: writes of the journal as the pages are rewritten, or of the file
// itself as the rewrite commits, once (an I/O error) or until it has room
// again (a full disk). SQLCipher rolls the rewrite back, or leaves a journal
// that does, and answers success. The caller must be told the key the file
// is under: a failure keeps the old one, and a rewrite whose commit went
// through after all (a passing fault at the commit) the new one. The
// connection goes on under that key, and what it wrote before and after
// reads whole under it, and under it alone, once the disk has room. The
// same holds of a connection rekeyed before, to another key or to the same
// one: the old key is the one that earlier rekey left.
TEST(DBConnTest, ARekeyWhoseRewriteFailsPartWayTellsTheKeyTheFileIsUnder) {
  using testing::FailingWritesVfs;
  const std::vector<uint8_t> new_key = Bytes("another key of thirty-two bytes!");
  struct Failure {
    const char* name;
    int kind;
    int first;
    int count;
    // Whether the rewrite may still go through.
    bool may_take;
    FailingWritesVfs::Step step = FailingWritesVfs::Step::kWrite;
  };
  using Step = FailingWritesVfs::Step;
  const std::vector<Failure> failures = {
      {"TheJournalsFirstWrite", SQLITE_OPEN_MAIN_JOURNAL, 1, FailingWritesVfs::kUntilDisarmed,
       false},
      {"ALaterJournalWriteOnce", SQLITE_OPEN_MAIN_JOURNAL, 5, 1, false},
      {"EveryJournalWriteFromALaterOne", SQLITE_OPEN_MAIN_JOURNAL, 5,
       FailingWritesVfs::kUntilDisarmed, false},
      {"AFileWriteAtTheCommitOnce", SQLITE_OPEN_MAIN_DB, 2, 1, true},
      {"EveryFileWriteFromTheCommit", SQLITE_OPEN_MAIN_DB, 2, FailingWritesVfs::kUntilDisarmed,
       false},
      {"TheCommitsJournalSyncOnce", SQLITE_OPEN_MAIN_JOURNAL, 1, 1, true, Step::kSync},
      {"EveryJournalSyncFromTheCommit", SQLITE_OPEN_MAIN_JOURNAL, 1,
       FailingWritesVfs::kUntilDisarmed, false, Step::kSync},
      {"TheCommitsFileSyncOnce", SQLITE_OPEN_MAIN_DB, 1, 1, true, Step::kSync},
      {"EveryFileSyncFromTheCommit", SQLITE_OPEN_MAIN_DB, 1, FailingWritesVfs::kUntilDisarmed,
       false, Step::kSync},
      {"TheJournalsDeletionOnce", SQLITE_OPEN_MAIN_JOURNAL, 1, 1, true, Step::kDelete},
      {"EveryJournalDeletionFromTheCommit", SQLITE_OPEN_MAIN_JOURNAL, 1,
       FailingWritesVfs::kUntilDisarmed, false, Step::kDelete},
  };
  const std::vector<uint8_t> earlier_key = Bytes("an earlier key, thirty-two bytes");
  struct Earlier {
    const char* name;
    // The keys of the rekeys that took before the failing one.
    std::vector<std::vector<uint8_t>> rekeys;
  };
  const std::vector<Earlier> earliers = {
      {"NoEarlierRekey", {}},
      {"AfterARekeyToAnotherKey", {earlier_key}},
      {"AfterARekeyToTheSameKey", {kKey}},
  };
  for (const Earlier& earlier : earliers) {
    for (const Failure& failure : failures) {
      SCOPED_TRACE(std::string(earlier.name) + "/" + failure.name);
      const std::vector<uint8_t>& old_key = earlier.rekeys.empty() ? kKey : earlier.rekeys.back();
      RekeyedFile file;
      bool refused = false;
      {
        db::Conn conn(file.path.c_str(), kKey);
        FillWithRows(conn);
        for (const std::vector<uint8_t>& key : earlier.rekeys) conn.Rekey(key);
        file.disk.Arm(failure.kind, failure.first, failure.count, failure.step);
        try {
          conn.Rekey(new_key);
        } catch (const db::Error& e) {
          refused = true;
          EXPECT_NE(e.get_error_msg().find("stays under its old key"), std::string::npos)
              << e.get_error_msg();
        }
        EXPECT_GT(file.disk.Refused(), 0) << "the disk refused nothing";
        EXPECT_TRUE(refused || failure.may_take) << "a rewrite rolled back reported success";
        file.disk.Disarm();
        unsigned int count = 0;
        conn.QueryRow("SELECT count(*) FROM t").Scan(&count);
        EXPECT_EQ(count, 100u);
        conn.Exec("INSERT INTO t (v) VALUES(?)", std::string("after the rekey"));
      }
      ExpectReadsWholeUnderItAlone(file.path, refused ? old_key : new_key, 101,
                                   {&old_key, &new_key});
    }
  }
}

// A read is under way through the connection as it rekeys, whether the
// rewrite takes or fails part way and the handle is replaced: the rekey
// tells which; the read ends whole, or, when the rewrite rolled back, with
// an error that says it was aborted; and the connection then reads and
// writes under the key the file is under.
TEST(DBConnTest, ARekeyWithAReadUnderWayTellsTheKeyAndTheReadEnds) {
  using testing::FailingWritesVfs;
  const std::vector<uint8_t> new_key = Bytes("another key of thirty-two bytes!");
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "TheRewriteFailsPartWay" : "TheRewriteTakes");
    RekeyedFile file;
    bool refused = false;
    {
      db::Conn conn(file.path.c_str(), kKey);
      FillWithRows(conn);
      int stepped = 0;
      {
        const db::Rows rows = conn.Query("SELECT v FROM t");
        ASSERT_EQ(rows.step_row_or_done(), SQLITE_ROW);
        ++stepped;
        if (fails) file.disk.Arm(SQLITE_OPEN_MAIN_JOURNAL, 1, FailingWritesVfs::kUntilDisarmed);
        try {
          conn.Rekey(new_key);
        } catch (const db::Error&) {
          refused = true;
        }
        file.disk.Disarm();
        // The rewrite's rollback aborts it, saying so; nothing else may.
        try {
          while (rows.step_row_or_done() == SQLITE_ROW) ++stepped;
          EXPECT_EQ(stepped, 100);
        } catch (const db::Error& e) {
          EXPECT_TRUE(refused) << e.get_error_msg();
          EXPECT_EQ(e.get_rc() & 0xff, SQLITE_ABORT) << e.get_error_msg();
        }
      }
      conn.Exec("INSERT INTO t (v) VALUES(?)", std::string("after the rekey"));
    }
    ExpectReadsWhole(file.path, refused ? kKey : new_key, 101);
  }
}

// Another connection writing to the file, on a bare SQLite handle: it can
// start and end from a busy wait's hook, which runs under the waiting
// connection's lock.
class BareWriter {
 public:
  BareWriter(const std::string& path, const std::vector<uint8_t>& key) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_key(db_, key.data(), static_cast<int>(key.size())), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~BareWriter() {
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  BareWriter(const BareWriter&) = delete;
  BareWriter& operator=(const BareWriter&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// What happens to the file at a sleep of a busy wait, counted from the
// first sleep of the row.
struct SleepCue {
  int at = 0;
  std::function<void()> then;
  void At(int sleep, std::function<void()> f) {
    at = sleep;
    then = std::move(f);
  }
  void Seen(int sleep) const {
    if (sleep == at && then) then();
  }
};

// One busy time-out in the sleeps of the stepped clock: however many waits
// a statement makes (the fresh reads that settle its key, its own), they
// together sleep no longer than that.
constexpr int kBusyTimeOutSleeps = SteppedBusyClock::kTimeOutSleeps;

// Another process takes the file the moment the rekey lets go of it, so
// the fresh reads that tell whether the rewrite took find it busy: the
// first only (the one under the new key, freed as it waits), or both, the
// rekey perhaps having waited for another connection's write first. When
// neither could tell, the caller hears so, and the connection runs no
// statement until a fresh read tells: its next statement fails busy while
// the file is still taken, and settles once it is free. Whatever comes
// next (a statement, a write that meets another connection's as the file
// is freed, a later rekey that takes or fails part way, or meets the file
// still taken, the connection closed and the file opened again), the file
// ends whole under the key the rewrite left, or the one the later rekey was
// told it took, and under no other. The rekey, and each statement after it,
// waits for no more than one busy time-out in all.
TEST(DBConnTest, ARekeyNoFreshReadCouldCheckSettlesOnTheKeyTheFileIsUnder) {
  using testing::FailingWritesVfs;
  const std::vector<uint8_t> new_key = Bytes("another key of thirty-two bytes!");
  const std::vector<uint8_t> later_key = Bytes("the later key of thirty-two byte");
  struct Busy {
    const char* name;
    // Whether another connection writes as the rekey starts, until the
    // third sleep of its wait.
    bool writer_first;
    // The sleep of the checks' waits at which the file is freed; 0: only
    // after the rekey.
    int freed_at_sleep;
  };
  const std::vector<Busy> busies = {{"AtTheFirstReadOnly", false, 3},
                                    {"AtBothReads", false, 0},
                                    {"AfterAnotherConnectionsWriteAtBothReads", true, 0}};
  // What the step after the rekey is handed.
  struct After {
    db::Conn& conn;
    RekeyedFile& file;
    bool undecided;
    // The key the file is under once settled.
    const std::vector<uint8_t>& settled;
    const SteppedBusyClock& clock;
    SleepCue& cue;
  };
  struct Next {
    const char* name;
    // Runs once the rekey ended, the file perhaps still taken; answers the
    // key the caller was told the file is under, if it changed.
    std::function<const std::vector<uint8_t>*(const After&)> step;
    // Whether the connection is closed before the file is opened again.
    bool closes;
  };
  // The sleeps `run` waits; `runs`: whether it is to run rather than fail
  // busy.
  const auto waits_of = [](const After& after, bool runs, const std::function<void()>& run) {
    const int before = after.clock.Sleeps();
    try {
      run();
      EXPECT_TRUE(runs) << "a statement ran before the key was settled";
    } catch (const db::Error& e) {
      EXPECT_TRUE(!runs && e.IsBusy()) << e.get_error_msg();
    }
    EXPECT_LE(after.clock.Sleeps() - before, kBusyTimeOutSleeps);
  };
  const auto count_rows = [](const db::Conn& conn) {
    unsigned int count = 0;
    conn.QueryRow("SELECT count(*) FROM t").Scan(&count);
  };
  const std::vector<Next> nexts = {
      {"AStatement",
       [&](const After& after) -> const std::vector<uint8_t>* {
         waits_of(after, !after.undecided, [&] { count_rows(after.conn); });
         after.file.disk.Free();
         return nullptr;
       },
       false},
      {"AStatementAsTheFileIsFreedPartWay",
       [&](const After& after) -> const std::vector<uint8_t>* {
         after.cue.At(after.clock.Sleeps() + 3, [&] { after.file.disk.Free(); });
         waits_of(after, true, [&] { count_rows(after.conn); });
         return nullptr;
       },
       false},
      {"AWriteMeetingAnotherConnectionsAsTheFileIsFreedPartWay",
       [&](const After& after) -> const std::vector<uint8_t>* {
         std::unique_ptr<BareWriter> writer;
         after.cue.At(after.clock.Sleeps() + 3, [&] {
           after.file.disk.Free();
           writer = std::make_unique<BareWriter>(after.file.path, after.settled);
         });
         // A write that changes no row, so that the file's rows stay as counted.
         waits_of(after, !after.undecided,
                  [&] { after.conn.Exec("UPDATE t SET v = v WHERE rowid = 0;"); });
         EXPECT_EQ(writer != nullptr, after.undecided);
         return nullptr;
       },
       false},
      {"ALaterRekeyThatTakes",
       [&](const After& after) -> const std::vector<uint8_t>* {
         after.file.disk.Free();
         after.conn.Rekey(later_key);
         return &later_key;
       },
       false},
      {"ALaterRekeyThatFailsPartWay",
       [&](const After& after) -> const std::vector<uint8_t>* {
         after.file.disk.Free();
         after.file.disk.Arm(SQLITE_OPEN_MAIN_JOURNAL, 1, FailingWritesVfs::kUntilDisarmed);
         const db::Error e = CatchDBError([&] { after.conn.Rekey(later_key); });
         EXPECT_NE(e.get_error_msg().find("stays under its old key"), std::string::npos)
             << e.get_error_msg();
         after.file.disk.Disarm();
         return nullptr;
       },
       false},
      {"ALaterRekeyWhileTheFileIsTaken",
       [&](const After& after) -> const std::vector<uint8_t>* {
         waits_of(after, !after.undecided, [&] { after.conn.Rekey(later_key); });
         return after.undecided ? nullptr : &later_key;
       },
       false},
      {"TheConnectionClosedWhileTheFileIsTaken",
       [](const After&) -> const std::vector<uint8_t>* { return nullptr; }, true},
  };
  for (const bool fails : {false, true}) {
    for (const Busy& busy : busies) {
      for (const Next& next : nexts) {
        SCOPED_TRACE(std::string(fails ? "TheRewriteFailsPartWay" : "TheRewriteTakes") + "/" +
                     busy.name + "/" + next.name);
        RekeyedFile file;
        const std::vector<uint8_t>* told = fails ? &kKey : &new_key;
        unsigned int rows = 100;
        {
          auto conn = std::make_unique<db::Conn>(file.path.c_str(), kKey);
          FillWithRows(*conn);
          SleepCue cue;
          const SteppedBusyClock clock([&](int sleeps) { cue.Seen(sleeps); });
          std::unique_ptr<BareWriter> writer;
          if (busy.writer_first) {
            writer = std::make_unique<BareWriter>(file.path, kKey);
            cue.At(3, [&] {
              writer.reset();
              file.disk.TakeFilesAtTheNextRelease();
            });
          } else {
            file.disk.TakeFilesAtTheNextRelease();
            cue.At(busy.freed_at_sleep, [&] { file.disk.Free(); });
          }
          if (fails) file.disk.Arm(SQLITE_OPEN_MAIN_JOURNAL, 1, FailingWritesVfs::kUntilDisarmed);
          bool undecided = false;
          try {
            conn->Rekey(new_key);
            EXPECT_FALSE(fails) << "a rewrite rolled back reported success";
          } catch (const db::Error& e) {
            undecided = e.get_error_msg().find("could not be checked") != std::string::npos;
            EXPECT_TRUE(undecided ? e.IsBusy() : fails) << e.get_error_msg();
          }
          file.disk.Disarm();
          EXPECT_EQ(undecided, busy.freed_at_sleep == 0);
          EXPECT_LE(clock.Sleeps(), kBusyTimeOutSleeps) << "the rekey waited past its time-out";
          cue = SleepCue{};
          const After after{*conn, file, undecided, *told, clock, cue};
          if (const std::vector<uint8_t>* later = next.step(after)) told = later;
          cue = SleepCue{};
          if (next.closes) conn.reset();
          file.disk.Free();
          if (conn) {
            conn->Exec("INSERT INTO t (v) VALUES(?)", std::string("after the rekey"));
            ++rows;
          }
        }
        ExpectReadsWholeUnderItAlone(file.path, *told, rows, {&kKey, &new_key, &later_key});
      }
    }
  }
}

// A statement run without waiting (a write left for later, made under a
// lock other loads wait for) waits for no other connection's lock, even
// when it is the one that settles a rekey no fresh read could check: the
// reads that settle it, and the handle opened again under the old key,
// fail busy at once as it does. Once the file is free, the connection
// goes on under the key the file is under.
TEST(DBConnTest, AStatementRunWithoutWaitingWaitsForNoLockToSettleARekey) {
  using testing::FailingWritesVfs;
  const std::vector<uint8_t> new_key = Bytes("another key of thirty-two bytes!");
  struct Holder {
    const char* name;
    // Holds the file as the statement runs; gives it back when done.
    std::function<std::function<void()>(RekeyedFile&, const std::vector<uint8_t>& under)> hold;
  };
  const std::vector<Holder> holders = {
      {"TheFileStillTaken",
       [](RekeyedFile& file, const std::vector<uint8_t>&) -> std::function<void()> {
         return [&file] { file.disk.Free(); };
       }},
      {"AnotherConnectionWriting",
       [](RekeyedFile& file, const std::vector<uint8_t>& under) -> std::function<void()> {
         file.disk.Free();
         auto writer = std::make_shared<db::Conn>(file.path.c_str(), under);
         writer->Exec("BEGIN IMMEDIATE;");
         return [writer] { writer->Exec("ROLLBACK;"); };
       }},
  };
  for (const bool fails : {false, true}) {
    for (const Holder& holder : holders) {
      SCOPED_TRACE(std::string(fails ? "TheRewriteFailsPartWay" : "TheRewriteTakes") + "/" +
                   holder.name);
      RekeyedFile file;
      const std::vector<uint8_t>& told = fails ? kKey : new_key;
      {
        db::Conn conn(file.path.c_str(), kKey);
        FillWithRows(conn);
        const SteppedBusyClock clock;
        if (fails) file.disk.Arm(SQLITE_OPEN_MAIN_JOURNAL, 1, FailingWritesVfs::kUntilDisarmed);
        file.disk.TakeFilesAtTheNextRelease();
        const db::Error unchecked = CatchDBError([&] { conn.Rekey(new_key); });
        file.disk.Disarm();
        ASSERT_NE(unchecked.get_error_msg().find("could not be checked"), std::string::npos)
            << unchecked.get_error_msg();

        const std::function<void()> give_back = holder.hold(file, told);
        const int sleeps_before = clock.Sleeps();
        const db::Error busy = CatchDBError([&] {
          conn.WithoutWaiting([&] { conn.Exec("INSERT INTO t (v) VALUES('not waited');"); });
        });
        EXPECT_TRUE(busy.IsBusy()) << busy.get_error_msg();
        EXPECT_EQ(clock.Sleeps(), sleeps_before) << "a statement run without waiting waited";
        give_back();
        conn.Exec("INSERT INTO t (v) VALUES(?)", std::string("after the rekey"));
      }
      ExpectReadsWhole(file.path, told, 101);
    }
  }
}

// A rekey to the key the file is known to be under (the one it was opened
// under, or one an earlier rekey put it under) rewrites nothing: it takes
// no lock, so another connection's hold of the file does not fail it, and
// the file reads whole under that key alone.
TEST(DBConnTest, ARekeyToTheKeyTheFileIsUnderRewritesNothing) {
  const std::vector<uint8_t> new_key = Bytes("another key of thirty-two bytes!");
  for (const std::vector<uint8_t>* under : {&kKey, &new_key}) {
    SCOPED_TRACE(under == &kKey ? "TheOpeningKey" : "AKeyAnEarlierRekeyTook");
    TempDir dir;
    const std::string path = dir.str() + "/rekey.db";
    {
      db::Conn conn(path.c_str(), kKey);
      conn.Exec("CREATE TABLE t (v TEXT);");
      conn.Exec("INSERT INTO t (v) VALUES(?)", std::string("before"));
      if (under != &kKey) conn.Rekey(*under);
      std::vector<std::string> statements;
      conn.TraceStatements([&](const char* sql) { statements.emplace_back(sql); });
      db::Conn holder(path.c_str(), *under);
      holder.Exec("BEGIN IMMEDIATE;");
      const SteppedBusyClock clock;
      EXPECT_NO_THROW(conn.Rekey(*under));
      EXPECT_EQ(clock.Sleeps(), 0);
      EXPECT_TRUE(statements.empty()) << statements.front();
      holder.Exec("COMMIT;");
      conn.TraceStatements(nullptr);
      conn.Exec("INSERT INTO t (v) VALUES(?)", std::string("after"));
    }
    ExpectReadsWholeUnderItAlone(path, *under, 2, {&kKey, &new_key});
  }
}

// Another connection of the same file (a second context of the user) may
// have rekeyed it since this one last read: a rekey to the key this
// connection holds is no word that the file is under it. The file under
// another key fails the rekey, and this connection's key is not the one a
// caller goes on to name for the file.
TEST(DBConnTest, ARekeyToItsOwnKeyFailsWhenAnotherConnectionMovedTheFile) {
  const std::vector<uint8_t> moved_to = Bytes("another key of thirty-two bytes!");
  const std::vector<uint8_t> moved_again = Bytes("the last key of thirty-two bytes");
  struct Case {
    const char* name;
    std::vector<const std::vector<uint8_t>*> elsewhere;
  };
  for (const Case& c : {Case{"OneRekeyElsewhere", {&moved_to}},
                        Case{"TwoRekeysElsewhere", {&moved_to, &moved_again}},
                        Case{"MovedAwayAndBack", {&moved_to, &kKey}}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.str() + "/rekey.db";
    db::Conn conn(path.c_str(), kKey);
    conn.Exec("CREATE TABLE t (v TEXT);");
    conn.Exec("INSERT INTO t (v) VALUES(?)", std::string("before"));
    {
      db::Conn other(path.c_str(), kKey);
      for (const std::vector<uint8_t>* key : c.elsewhere) other.Rekey(*key);
    }
    const std::vector<uint8_t>& file_key = *c.elsewhere.back();
    if (&file_key == &kKey) {
      EXPECT_NO_THROW(conn.Rekey(kKey));
    } else {
      EXPECT_EQ(CatchDBError([&] { conn.Rekey(kKey); }).get_rc(), SQLITE_NOTADB);
    }
    ExpectReadsWhole(path, file_key, 1);
  }
}

// Whatever becomes of a rekey (it takes, to a longer key or to the same
// one; another connection holds the file; the rewrite fails part way), no
// key the connection was under is let go of unwiped, there or as it closes.
TEST(DBConnTest, NoKeyARekeyMetIsFreedUnwiped) {
  using testing::FailingWritesVfs;
  if (!testing_util::FreedMemoryWatch::Available()) {
    GTEST_SKIP() << "needs a sanitizer runtime's free hook";
  }
  const std::vector<uint8_t> longer_key = Bytes("a longer key: forty-eight bytes, the next one up");
  const std::vector<uint8_t> last_key = Bytes("the last key of thirty-two bytes");
  struct Path {
    const char* name;
    std::function<void(db::Conn&, RekeyedFile&)> rekey;
  };
  const std::vector<Path> paths = {
      {"ItTakesToALongerKey", [&](db::Conn& conn, RekeyedFile&) { conn.Rekey(longer_key); }},
      {"ItTakesToTheSameKey", [&](db::Conn& conn, RekeyedFile&) { conn.Rekey(kKey); }},
      {"AnotherConnectionHoldsTheFile",
       [&](db::Conn& conn, RekeyedFile& file) {
         db::Conn holder(file.path.c_str(), kKey);
         holder.Exec("BEGIN IMMEDIATE;");
         const SteppedBusyClock clock;
         EXPECT_EQ(CatchDBError([&] { conn.Rekey(longer_key); }).get_rc(), SQLITE_BUSY);
         holder.Exec("ROLLBACK;");
       }},
      {"TheRewriteFailsPartWay",
       [&](db::Conn& conn, RekeyedFile& file) {
         file.disk.Arm(SQLITE_OPEN_MAIN_JOURNAL, 1, FailingWritesVfs::kUntilDisarmed);
         CatchDBError([&] { conn.Rekey(longer_key); });
         file.disk.Disarm();
       }},
  };
  // Made before the watch: their copies are the test's, not the library's.
  const std::vector<std::vector<uint8_t>> keys = {kKey, longer_key, last_key};
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    RekeyedFile file;
    const testing_util::FreedMemoryWatch watch(keys);
    {
      db::Conn conn(file.path.c_str(), kKey);
      FillWithRows(conn);
      path.rekey(conn, file);
      conn.Rekey(last_key);
    }
    EXPECT_EQ(watch.Hits(), 0);
  }
}

// The rows of a read are stepped once other statements of the connection
// waited for the file another process holds: the whole of a time-out, or
// part of one before the file was freed (and taken again at once). A step
// of the rows that finds the file held waits a busy time-out of its own,
// whole and no more, never what is left of one an earlier statement began;
// so it does once its connection is closed. Freed, the rows read on.
TEST(DBConnTest, AStepOfTheRowsOfAReadWaitsABusyTimeOutOfItsOwn) {
  struct Before {
    const char* name;
    // The sleep of the earlier statement's wait at which the file is freed;
    // 0: never.
    int freed_at_sleep;
    bool closes;
  };
  const std::vector<Before> befores = {{"AfterAStatementWaitedAWholeTimeOut", 0, false},
                                       {"AfterAStatementWaitedPartOfOne", 2, false},
                                       {"OnceTheConnectionIsClosed", 0, true}};
  for (const Before& before : befores) {
    SCOPED_TRACE(before.name);
    RekeyedFile file;
    auto conn = std::make_unique<db::Conn>(file.path.c_str(), kKey);
    conn->Exec("CREATE TABLE t (v TEXT);");
    conn->Exec("INSERT INTO t (v) VALUES('a');");
    const db::Rows rows = conn->Query("SELECT v FROM t");
    SleepCue cue;
    const SteppedBusyClock clock([&](int sleeps) { cue.Seen(sleeps); });
    cue.At(before.freed_at_sleep, [&] {
      file.disk.Free();
      file.disk.TakeFilesAtTheNextRelease();
    });
    file.disk.TakeFilesAtTheNextRelease();
    conn->Exec("SELECT count(*) FROM t;");
    try {
      conn->Exec("SELECT count(*) FROM t;");
      EXPECT_NE(before.freed_at_sleep, 0) << "a statement ran on a file held for good";
    } catch (const db::Error& e) {
      EXPECT_TRUE(before.freed_at_sleep == 0 && e.IsBusy()) << e.get_error_msg();
    }
    if (before.closes) conn.reset();
    const int sleeps_before = clock.Sleeps();
    const db::Error busy = CatchDBError([&] { rows.step_row_or_done(); });
    EXPECT_TRUE(busy.IsBusy()) << busy.get_error_msg();
    EXPECT_EQ(clock.Sleeps() - sleeps_before, kBusyTimeOutSleeps);
    file.disk.Free();
    EXPECT_EQ(rows.step_row_or_done(), SQLITE_ROW);
  }
}

// A read prepared before a rekey no fresh read could check, its rows
// stepped after it, while the file is still taken or once it is freed, or
// once the connection closed: whether the rewrite took or not (its journal
// refused, or the file's own pages at the commit, which leaves a journal to
// roll back), the connection gave up the handle whose keys it may have left
// astray, and the read ends there, saying so, at once and without waiting.
// The handle holds no lock of the file: the connection's next write runs
// with the read still held, settling the key first. After each, the file
// reads whole under the key the rewrite left, and under no other.
TEST(DBConnTest, TheRowsOfAReadHeldAcrossAnUncheckedRekeyEndWithItsHandle) {
  using testing::FailingWritesVfs;
  const std::vector<uint8_t> new_key = Bytes("another key of thirty-two bytes!");
  struct Rewrite {
    const char* name;
    // The kind of file whose writes fail; 0: none.
    int refused;
  };
  const std::vector<Rewrite> rewrites = {{"Takes", 0},
                                         {"HasItsJournalRefused", SQLITE_OPEN_MAIN_JOURNAL},
                                         {"HasTheFilesPagesRefused", SQLITE_OPEN_MAIN_DB}};
  struct Step {
    const char* name;
    bool while_taken;
    bool closes;
  };
  const std::vector<Step> steps = {{"WhileTheFileIsTaken", true, false},
                                   {"OnceTheFileIsFreed", false, false},
                                   {"OnceTheConnectionIsClosed", false, true}};
  for (const Rewrite& rewrite : rewrites) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(rewrite.name) + "/" + step.name);
      RekeyedFile file;
      const std::vector<uint8_t>& told = rewrite.refused == 0 ? new_key : kKey;
      unsigned int rows = 100;
      {
        auto conn = std::make_unique<db::Conn>(file.path.c_str(), kKey);
        FillWithRows(*conn);
        auto read = std::make_unique<db::Rows>(conn->Query("SELECT v FROM t"));
        const SteppedBusyClock clock;
        file.disk.TakeFilesAtTheNextRelease();
        if (rewrite.refused != 0) {
          file.disk.Arm(rewrite.refused, 1, FailingWritesVfs::kUntilDisarmed);
        }
        const db::Error unchecked = CatchDBError([&] { conn->Rekey(new_key); });
        file.disk.Disarm();
        ASSERT_NE(unchecked.get_error_msg().find("could not be checked"), std::string::npos)
            << unchecked.get_error_msg();
        const auto ends = [&] {
          const int before = clock.Sleeps();
          EXPECT_EQ(CatchDBError([&] { read->step_row_or_done(); }).get_rc(), SQLITE_ABORT);
          EXPECT_EQ(clock.Sleeps(), before);
        };
        if (step.while_taken) ends();
        if (step.closes) conn.reset();
        file.disk.Free();
        ends();
        if (conn) {
          const int before = clock.Sleeps();
          conn->Exec("INSERT INTO t (v) VALUES(?)", std::string("beside the read"));
          EXPECT_EQ(clock.Sleeps(), before);
          ++rows;
        }
        read.reset();
      }
      ExpectReadsWholeUnderItAlone(file.path, told, rows, {&kKey, &new_key});
    }
  }
}

// What a caller holds through a connection: the reads whose rows it steps,
// and a row a QueryRow found.
struct HeldReads {
  std::vector<std::unique_ptr<db::Rows>> reads;
  std::unique_ptr<db::Row> row;
};

// Each read the caller holds ended as its handle was replaced: a step fails
// aborted, and so does a scan of the row, whose read is gone too.
void ExpectEachReadEnded(const HeldReads& held) {
  for (const std::unique_ptr<db::Rows>& read : held.reads) {
    EXPECT_EQ(CatchDBError([&] { read->step_row_or_done(); }).get_rc(), SQLITE_ABORT);
  }
  if (held.row) {
    std::string v;
    EXPECT_EQ(CatchDBError([&] { held.row->Scan(&v); }).get_rc(), SQLITE_ABORT);
  }
}

// The reads a caller may hold across a rekey: stepped once, a QueryRow's
// row, prepared and never stepped, two of them with one stepped, one
// stepped inside a transaction that since ended.
struct Hold {
  const char* name;
  std::function<HeldReads(const db::Conn&)> take;
};
const std::vector<Hold>& Holds() {
  static const std::vector<Hold> holds = {
      {"ReadSteppedOnce",
       [](const db::Conn& conn) {
         HeldReads held;
         held.reads.push_back(std::make_unique<db::Rows>(conn.Query("SELECT v FROM t")));
         EXPECT_EQ(held.reads.back()->step_row_or_done(), SQLITE_ROW);
         return held;
       }},
      {"RowOfAQueryRow",
       [](const db::Conn& conn) {
         HeldReads held;
         held.row = std::make_unique<db::Row>(conn.QueryRow("SELECT v FROM t"));
         return held;
       }},
      {"ReadNeverStepped",
       [](const db::Conn& conn) {
         HeldReads held;
         held.reads.push_back(std::make_unique<db::Rows>(conn.Query("SELECT v FROM t")));
         return held;
       }},
      {"TwoReadsOneStepped",
       [](const db::Conn& conn) {
         HeldReads held;
         held.reads.push_back(std::make_unique<db::Rows>(conn.Query("SELECT v FROM t")));
         held.reads.push_back(std::make_unique<db::Rows>(conn.Query("SELECT rowid FROM t")));
         EXPECT_EQ(held.reads.back()->step_row_or_done(), SQLITE_ROW);
         return held;
       }},
      {"ReadSteppedInsideATransaction",
       [](const db::Conn& conn) {
         HeldReads held;
         conn.Exec("BEGIN IMMEDIATE;");
         conn.Exec("UPDATE t SET v = v WHERE rowid = 1;");
         held.reads.push_back(std::make_unique<db::Rows>(conn.Query("SELECT v FROM t")));
         EXPECT_EQ(held.reads.back()->step_row_or_done(), SQLITE_ROW);
         conn.Exec("COMMIT;");
         return held;
       }},
  };
  return holds;
}

// A rekey that fails and replaces the connection's handle with one opened
// again under the old key: its rewrite refused part way (the journal, or
// the file's pages at the commit, which leaves a journal to roll back),
// twice in a row, or found failed only by the statement after it, the
// file taken as the rekey let go.
struct Replacement {
  const char* name;
  std::function<void(db::Conn&, RekeyedFile&)> fail;
};
// A rekey whose writes to files of `kind` fail from the `first` on, until
// disarmed after it, and what it is to say of it.
void FailARekey(db::Conn& conn, RekeyedFile& file, int kind, int first, const char* says) {
  static const std::vector<uint8_t> new_key = Bytes("another key of thirty-two bytes!");
  file.disk.Arm(kind, first, testing::FailingWritesVfs::kUntilDisarmed);
  const db::Error e = CatchDBError([&] { conn.Rekey(new_key); });
  EXPECT_NE(e.get_error_msg().find(says), std::string::npos) << e.get_error_msg();
  file.disk.Disarm();
}
const std::vector<Replacement>& Replacements() {
  static const char* const kStays = "stays under its old key";
  static const std::vector<Replacement> replacements = {
      {"RewriteRefusedPartWay",
       [](db::Conn& conn, RekeyedFile& file) {
         FailARekey(conn, file, SQLITE_OPEN_MAIN_JOURNAL, 1, kStays);
       }},
      {"CommitRefused",
       [](db::Conn& conn, RekeyedFile& file) {
         FailARekey(conn, file, SQLITE_OPEN_MAIN_DB, 2, kStays);
       }},
      {"RefusedTwice",
       [](db::Conn& conn, RekeyedFile& file) {
         for (int i = 0; i < 2; ++i) FailARekey(conn, file, SQLITE_OPEN_MAIN_JOURNAL, 1, kStays);
       }},
      {"FoundFailedByTheNextStatement",
       [](db::Conn& conn, RekeyedFile& file) {
         file.disk.TakeFilesAtTheNextRelease();
         FailARekey(conn, file, SQLITE_OPEN_MAIN_JOURNAL, 1, "could not be checked");
         file.disk.Free();
       }},
  };
  return replacements;
}

// A read the caller holds across a rekey that failed, its handle replaced:
// the replaced handle's statements let go of the file at once, without
// reading it, so a write of a second connection of the file (another
// context of the user), then of this connection, runs at once, never
// waiting for the caller to drop the read; the read ends aborted. The file then reads
// whole under the old key alone.
TEST(DBConnTest, AReadHeldAcrossAFailedRekeyHoldsNoLockOfTheFile) {
  const std::vector<uint8_t> new_key = Bytes("another key of thirty-two bytes!");
  for (const Hold& hold : Holds()) {
    for (const Replacement& replacement : Replacements()) {
      SCOPED_TRACE(std::string(hold.name) + "/" + replacement.name);
      RekeyedFile file;
      {
        db::Conn conn(file.path.c_str(), kKey);
        FillWithRows(conn);
        const HeldReads held = hold.take(conn);
        const SteppedBusyClock clock;
        replacement.fail(conn, file);
        const int before = clock.Sleeps();
        // The second context first: this connection may not have run a
        // statement since the rekey.
        db::Conn second(file.path.c_str(), kKey);
        EXPECT_NO_THROW(second.Exec("INSERT INTO t (v) VALUES('a second context');"));
        EXPECT_NO_THROW(conn.Exec("INSERT INTO t (v) VALUES('this connection');"));
        EXPECT_EQ(clock.Sleeps(), before) << "a write waited for a read the rekey replaced";
        ExpectEachReadEnded(held);
      }
      ExpectReadsWholeUnderItAlone(file.path, kKey, 102, {&kKey, &new_key});
    }
  }
}

// A read held across a rekey that failed, on another thread than the one
// that rekeyed: stepped and scanned there all through the rekey, or moved
// there once the rekey failed, stepped there, perhaps only once the
// connection is closed, and destroyed there. The write beside it runs at
// once; each row the read yields is whole, and it ends aborted (or done,
// when it read every row before the rekey); and once it is gone, the
// descriptors are where they were before the file was opened.
TEST(DBConnTest, AReadHeldOnAnotherThreadAcrossAFailedRekeyEndsThere) {
  struct Case {
    const char* name;
    bool stepped_throughout;
    bool closes_first;
  };
  for (const Case& c :
       {Case{"SteppedThereThroughout", true, false}, Case{"MovedThereAfterward", false, false},
        Case{"MovedThereOutlivingTheConnection", false, true}}) {
    SCOPED_TRACE(c.name);
    RekeyedFile file;
    const std::size_t descriptors = testing::OpenDescriptorCount();
    auto conn = std::make_unique<db::Conn>(file.path.c_str(), kKey);
    FillWithRows(*conn);
    db::Rows read = conn->Query("SELECT v FROM t");
    ASSERT_EQ(read.step_row_or_done(), SQLITE_ROW);
    // Steps the read to its end on the calling thread: how it ended.
    const auto read_out = [](const db::Rows& rows) {
      try {
        do {
          std::string v;
          rows.Scan(&v);
          EXPECT_EQ(v, std::string(512, 'a'));
        } while (rows.step_row_or_done() == SQLITE_ROW);
        return SQLITE_DONE;
      } catch (const db::Error& e) {
        return e.get_rc();
      }
    };
    std::promise<int> ended;
    std::thread reader;
    if (c.stepped_throughout) {
      reader = std::thread([&] { ended.set_value(read_out(read)); });
    }
    const SteppedBusyClock clock;
    FailARekey(*conn, file, SQLITE_OPEN_MAIN_JOURNAL, 1, "stays under its old key");
    conn->Exec("INSERT INTO t (v) VALUES('beside the read');");
    EXPECT_EQ(clock.Sleeps(), 0) << "a write waited for a read the rekey gave up";
    if (c.closes_first) conn.reset();
    if (!c.stepped_throughout) {
      reader = std::thread([&ended, &read_out, moved = std::move(read)]() mutable {
        EXPECT_EQ(CatchDBError([&] { moved.step_row_or_done(); }).get_rc(), SQLITE_ABORT);
        ended.set_value(read_out(moved));
        const db::Rows gone = std::move(moved);
      });
    }
    const int how = ended.get_future().get();
    EXPECT_TRUE(how == SQLITE_ABORT || (c.stepped_throughout && how == SQLITE_DONE)) << how;
    reader.join();
    conn.reset();
    if (c.stepped_throughout) {
      const db::Rows gone = std::move(read);
    }
    EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
    ExpectReadsWholeUnderItAlone(file.path, kKey, 101, {&kKey});
  }
}

// Round after round on one connection: a rekey no fresh read could check
// (the file taken as it lets go), a statement and a step of a read's rows
// while the file is still taken, the file freed, a rekey that takes with a
// read held across it, a read stepped across a statement, and a rekey
// whose rewrite fails part way with a read held across it, then writes of
// this connection and of a second one of the file beside that read. After N
// rounds and 4N more, every round waited what the first did, each
// statement its own busy time-out, and no read held the file for a write;
// the descriptors and SQLite's memory are where the first round left them;
// and the file reads whole under the key the last rekey told, and under no
// other.
TEST(DBConnTest, RoundsOfUncheckedTakenAndFailedRekeysWaitAndHoldWhatTheFirstDid) {
  using testing::FailingWritesVfs;
  const std::vector<std::vector<uint8_t>> keys = {kKey, Bytes("another key of thirty-two bytes!"),
                                                  Bytes("the later key of thirty-two byte")};
  RekeyedFile file;
  db::Conn conn(file.path.c_str(), kKey);
  FillWithRows(conn);
  std::size_t under = 0;
  unsigned int rows = 100;
  const SteppedBusyClock clock;
  const auto sleeps_of = [&](const std::function<void()>& run) {
    const int before = clock.Sleeps();
    run();
    return clock.Sleeps() - before;
  };
  const auto busy = [](const std::function<void()>& run) {
    return [run] {
      const db::Error e = CatchDBError(run);
      EXPECT_TRUE(e.IsBusy()) << e.get_error_msg();
    };
  };
  const auto aborted = [](const db::Rows& read) {
    return [&read] {
      EXPECT_EQ(CatchDBError([&] { read.step_row_or_done(); }).get_rc(), SQLITE_ABORT);
    };
  };
  const auto count_rows = [&] {
    unsigned int count = 0;
    conn.QueryRow("SELECT count(*) FROM t").Scan(&count);
    EXPECT_EQ(count, rows);
  };
  // The sleeps of each step of the round.
  const auto round = [&](std::size_t r) {
    SCOPED_TRACE("round " + std::to_string(r));
    std::vector<int> sleeps;
    const db::Rows waiting = conn.Query("SELECT v FROM t");
    file.disk.TakeFilesAtTheNextRelease();
    const std::size_t unchecked = (under + 1) % keys.size();
    sleeps.push_back(sleeps_of([&] {
      const db::Error e = CatchDBError([&] { conn.Rekey(keys[unchecked]); });
      EXPECT_NE(e.get_error_msg().find("could not be checked"), std::string::npos)
          << e.get_error_msg();
    }));
    sleeps.push_back(sleeps_of(busy(count_rows)));
    sleeps.push_back(sleeps_of(aborted(waiting)));
    file.disk.Free();
    sleeps.push_back(sleeps_of(aborted(waiting)));
    under = (unchecked + 1) % keys.size();
    const db::Rows across_taken = conn.Query("SELECT v FROM t");
    EXPECT_EQ(across_taken.step_row_or_done(), SQLITE_ROW);
    sleeps.push_back(sleeps_of([&] { conn.Rekey(keys[under]); }));
    EXPECT_EQ(across_taken.step_row_or_done(), SQLITE_ROW);
    sleeps.push_back(sleeps_of([&] {
      const db::Rows read = conn.Query("SELECT v FROM t");
      EXPECT_EQ(read.step_row_or_done(), SQLITE_ROW);
      conn.Exec("INSERT INTO t (v) VALUES(?)", "round " + std::to_string(r));
      ++rows;
      unsigned int stepped = 1;
      while (read.step_row_or_done() == SQLITE_ROW) ++stepped;
      EXPECT_GE(stepped, rows - 1);
    }));
    const db::Rows across_failed = conn.Query("SELECT v FROM t");
    EXPECT_EQ(across_failed.step_row_or_done(), SQLITE_ROW);
    file.disk.Arm(SQLITE_OPEN_MAIN_JOURNAL, 1, FailingWritesVfs::kUntilDisarmed);
    sleeps.push_back(sleeps_of([&] {
      const db::Error e = CatchDBError([&] { conn.Rekey(keys[(under + 1) % keys.size()]); });
      EXPECT_NE(e.get_error_msg().find("stays under its old key"), std::string::npos)
          << e.get_error_msg();
    }));
    file.disk.Disarm();
    sleeps.push_back(sleeps_of(count_rows));
    sleeps.push_back(sleeps_of([&] {
      conn.Exec("INSERT INTO t (v) VALUES(?)", "beside a read, round " + std::to_string(r));
      db::Conn second(file.path.c_str(), keys[under]);
      second.Exec("INSERT INTO t (v) VALUES(?)", "a second connection, round " + std::to_string(r));
      rows += 2;
    }));
    sleeps.push_back(sleeps_of(aborted(across_failed)));
    return sleeps;
  };
  const std::vector<int> first = round(0);
  EXPECT_EQ(first,
            (std::vector<int>{kBusyTimeOutSleeps, kBusyTimeOutSleeps, 0, 0, 0, 0, 0, 0, 0, 0}));
  const std::size_t descriptors = testing::OpenDescriptorCount();
  const sqlite3_int64 memory = sqlite3_memory_used();
  testing::RunNThen4NRounds(
      2, [&](std::size_t r) { EXPECT_EQ(round(r), first) << "round " << r; },
      [&](std::size_t) {
        EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
        EXPECT_LE(sqlite3_memory_used(), memory);
      });
  ExpectReadsWholeUnderItAlone(file.path, keys[under], rows, {&keys[0], &keys[1], &keys[2]});
}

// How a caller waits for another connection's write lock of the file: a
// statement through SQLite's busy handler, or a caller of its own that
// steps a BusyWait between tries.
struct BusyWaiter {
  const char* name;
  std::function<void(db::Conn&)> wait;
};

void PrintTo(const BusyWaiter& row, std::ostream* os) { *os << row.name; }

class DBBusyTimeOutTest : public ::testing::TestWithParam<BusyWaiter> {};

// On a loaded machine every sleep of the wait lasts far longer than asked:
// here each lasts a second of the time-out's clock. The wait still ends once
// five seconds have passed, not after five hundred sleeps.
TEST_P(DBBusyTimeOutTest, AWaitEndsWhenTheTimeOutHasPassedHoweverLongEachSleep) {
  TempDir dir;
  const std::string path = dir.str() + "/busy.db";
  db::Conn holder(path.c_str(), kKey);
  holder.Exec("CREATE TABLE t (v TEXT);");
  db::Conn waiter(path.c_str(), kKey);
  waiter.Exec("SELECT count(*) FROM t;");

  const SteppedBusyClock clock;
  holder.Exec("BEGIN IMMEDIATE;");
  GetParam().wait(waiter);
  holder.Exec("ROLLBACK;");
  EXPECT_LE(clock.Sleeps(), 5) << "the wait was counted in sleeps, not in elapsed time";
  EXPECT_GE(clock.Sleeps(), 4) << "the wait ended before its time-out";
}

INSTANTIATE_TEST_SUITE_P(
    Waiters, DBBusyTimeOutTest,
    ::testing::Values(BusyWaiter{"AStatement",
                                 [](db::Conn& conn) {
                                   const db::Error e = CatchDBError(
                                       [&] { conn.Exec("INSERT INTO t (v) VALUES('waited');"); });
                                   EXPECT_TRUE(e.IsBusy()) << e.what();
                                 }},
                      BusyWaiter{"ACallerStepping",
                                 [](db::Conn& conn) {
                                   db::BusyWait busy;
                                   bool written = false;
                                   do {
                                     try {
                                       conn.WithoutWaiting([&] {
                                         conn.Exec("INSERT INTO t (v) VALUES('waited');");
                                       });
                                       written = true;
                                     } catch (const db::Error& e) {
                                       if (!e.IsBusy()) throw;
                                     }
                                   } while (!written && busy.Step());
                                   EXPECT_FALSE(written);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
