#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/ordered_mutex.h"
#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db/write_batch.h"
#include "runtime/db_test_support.h"
#include "support/check_failure.h"
#include "support/failing_writes_vfs.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");

// Only turns a hang into a failure; it decides nothing.
constexpr std::chrono::seconds kLimit{60};

// The writer's batch on one connection and what another connection of the
// same file reads.
class DBWriteBatchTest : public ::testing::Test {
 protected:
  DBWriteBatchTest() { writer->Exec("CREATE TABLE t (k TEXT)"); }

  unsigned int RowsSeenElsewhere() const {
    unsigned int rows = 0;
    reader.QueryRow("SELECT count(*) FROM t").Scan(&rows);
    return rows;
  }
  bool SeenElsewhere(const std::string& k) const {
    unsigned int rows = 0;
    reader.QueryRow("SELECT count(*) FROM t WHERE k=?", k).Scan(&rows);
    return rows != 0;
  }
  void Insert(const std::string& k) const { writer->Exec("INSERT INTO t VALUES (?)", k); }

  TempDir dir;
  const std::string path = dir.str() + "/db.enc.db";
  const std::shared_ptr<db::Conn> writer = std::make_shared<db::Conn>(path.c_str(), kKey);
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

// Where a COMMIT fails, the failing step of its writes: none, a write, a
// sync, or the journal's deletion.
struct CommitFailure {
  const char* name;
  int kind;
  testing::FailingWritesVfs::Step step;
};
const CommitFailure kCommitFailures[] = {
    {"None", 0, testing::FailingWritesVfs::Step::kWrite},
    {"TheFilesWrite", SQLITE_OPEN_MAIN_DB, testing::FailingWritesVfs::Step::kWrite},
    {"TheJournalsSync", SQLITE_OPEN_MAIN_JOURNAL, testing::FailingWritesVfs::Step::kSync},
    {"TheFilesSync", SQLITE_OPEN_MAIN_DB, testing::FailingWritesVfs::Step::kSync},
    {"TheJournalsDeletion", SQLITE_OPEN_MAIN_JOURNAL, testing::FailingWritesVfs::Step::kDelete},
};

// The final COMMIT fails at a write, a sync or the journal's deletion it
// makes, and nothing before it does: the batch's, ended by Commit or by the
// scope left by an exception, or the one of a statement run alone (as every
// write of the key-value store outside a batch). The failure reaches the
// caller (Commit or the statement throws), the writes are rolled back, and
// what waited for the batch's commit to take never runs; with the commit
// whole it runs once.
TEST(DBWriteBatchCommitTest, AFailedFinalCommitIsToldAndWhatWaitsForItNeverRuns) {
  using testing::FailingWritesVfs;
  enum class End { kCommit, kScopeLeftByAnException, kAStatementAlone };
  const struct {
    const char* name;
    End end;
  } ends[] = {
      {"Commit", End::kCommit},
      {"ScopeLeftByAnException", End::kScopeLeftByAnException},
      {"AStatementAlone", End::kAStatementAlone},
  };
  for (const CommitFailure& failure : kCommitFailures) {
    for (const auto& end : ends) {
      SCOPED_TRACE(std::string(failure.name) + ", " + end.name);
      TempDir dir;
      const std::string path = dir.str() + "/db.enc.db";
      FailingWritesVfs disk;
      const auto conn = std::make_shared<db::Conn>(path.c_str(), kKey);
      conn->Exec("CREATE TABLE t (k TEXT)");
      const bool fails = failure.kind != 0;
      int committed = 0;
      bool told = false;
      try {
        if (end.end == End::kAStatementAlone) {
          // Its journal's writes come before its commit: none is cued.
          if (fails) disk.Arm(failure.kind, 1, 1, failure.step);
          conn->Exec("INSERT INTO t VALUES ('a')");
        } else {
          if (fails) disk.ArmAtTheNextCommitOf(conn, failure.kind, 1, failure.step);
          db::WriteBatch batch(conn);
          batch.OnCommitted([&committed] { ++committed; });
          conn->Exec("INSERT INTO t VALUES ('a')");
          if (end.end == End::kScopeLeftByAnException) throw std::runtime_error("a failed step");
          batch.Commit();
        }
      } catch (const db::Error&) {
        told = true;
      } catch (const std::runtime_error&) {
      }
      EXPECT_EQ(disk.Refused(), fails ? 1 : 0);
      disk.Disarm();
      EXPECT_EQ(told, fails && end.end != End::kScopeLeftByAnException);
      EXPECT_EQ(committed, fails || end.end == End::kAStatementAlone ? 0 : 1);
      unsigned int rows = 0;
      db::Conn(path.c_str(), kKey).QueryRow("SELECT count(*) FROM t").Scan(&rows);
      EXPECT_EQ(rows, fails ? 0u : 1u);
    }
  }
}

// A batch ended with neither its Commit nor an exception: no one would hear
// of its COMMIT failing, so it commits nothing, whatever its COMMIT would
// have met. It rolls back, what waits for its commit never runs, test builds
// report it, and the connection is out of the batch.
TEST(DBWriteBatchCommitTest, ABatchEndedWithNeitherCommitNorAnExceptionRollsBackAndIsReported) {
  for (const CommitFailure& failure : kCommitFailures) {
    SCOPED_TRACE(failure.name);
    TempDir dir;
    const std::string path = dir.str() + "/db.enc.db";
    testing::FailingWritesVfs disk;
    const auto conn = std::make_shared<db::Conn>(path.c_str(), kKey);
    conn->Exec("CREATE TABLE t (k TEXT)");
    const testing::KeptCheckFailures reported("a write batch ended");
    int committed = 0;
    {
      if (failure.kind != 0) disk.ArmAtTheNextCommitOf(conn, failure.kind, 1, failure.step);
      db::WriteBatch batch(conn);
      batch.OnCommitted([&committed] { ++committed; });
      conn->Exec("INSERT INTO t VALUES ('a')");
    }
    disk.Disarm();
    EXPECT_EQ(
        reported.failures(),
        std::vector<std::string>{"a write batch ended with neither its Commit nor an exception"});
    EXPECT_EQ(committed, 0);
    EXPECT_EQ(db::WriteBatch::OpenOnThisThreadFor(nullptr), nullptr);
    conn->Exec("INSERT INTO t VALUES ('b')");
    unsigned int rows = 0;
    db::Conn(path.c_str(), kKey).QueryRow("SELECT count(*) FROM t WHERE k='a'").Scan(&rows);
    EXPECT_EQ(rows, 0u) << "a batch no one committed stored its writes";
    db::Conn(path.c_str(), kKey).QueryRow("SELECT count(*) FROM t WHERE k='b'").Scan(&rows);
    EXPECT_EQ(rows, 1u) << "the connection stayed inside the batch";
  }
}

// What waits for a commit that took runs once, all of it, whatever one of
// them throws, and wherever it stands among the others: a throw stops none
// of the others (each counts something stored that is). The batch's writes
// stay, the connection is out of the batch, and a throw reaches the caller
// of Commit, or leaves with the scope's end.
TEST_F(DBWriteBatchTest, EveryCallbackOfACommitThatTookRunsWhatEverOneThrows) {
  enum class End { kCommit, kAScopeLeftByAnException };
  const struct {
    const char* name;
    End end;
  } ends[] = {
      {"Commit", End::kCommit},
      {"AScopeLeftByAnException", End::kAScopeLeftByAnException},
  };
  for (const auto& end : ends) {
    for (const std::size_t throwing : {0u, 1u, 2u}) {
      SCOPED_TRACE(std::string(end.name) + ", callback " + std::to_string(throwing) + " throws");
      writer->Exec("DELETE FROM t");
      int ran[3] = {0, 0, 0};
      std::optional<std::string> heard;
      try {
        db::WriteBatch batch(writer);
        for (std::size_t i = 0; i < 3; ++i) {
          batch.OnCommitted([&ran, i, throwing] {
            ++ran[i];
            if (i == throwing) throw std::logic_error("a callback's failure");
          });
        }
        Insert("a");
        if (end.end == End::kAScopeLeftByAnException) throw std::runtime_error("a failed step");
        batch.Commit();
      } catch (const std::exception& e) {
        heard = e.what();
      }
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ran[i], 1) << "callback " << i;
      EXPECT_EQ(RowsSeenElsewhere(), 1u);
      EXPECT_EQ(heard, end.end == End::kCommit ? "a callback's failure" : "a failed step");
      db::WriteBatch next(writer);
      next.Commit();
    }
  }
}

// Another thread's statement on the batch's connection: it either finished
// or waits for the connection. Told apart without timing: a thread about to
// wait for the connection says so.
class OtherThreadsWrite {
 public:
  explicit OtherThreadsWrite(std::function<void()> write) {
    SetOrderedMutexWaitHookForTests([this](LockRank rank) {
      if (rank == LockRank::kDBConnection) Note(waiting_);
    });
    done_ = std::async(std::launch::async, [this, write = std::move(write)] {
      const auto noted = [this] { Note(finished_); };
      try {
        write();
      } catch (...) {
        noted();
        throw;
      }
      noted();
    });
  }
  ~OtherThreadsWrite() {
    if (done_.valid()) done_.wait_for(kLimit);
    SetOrderedMutexWaitHookForTests(nullptr);
  }
  OtherThreadsWrite(const OtherThreadsWrite&) = delete;
  OtherThreadsWrite& operator=(const OtherThreadsWrite&) = delete;

  // Whether it finished or began to wait within the bound.
  bool RanOrWaits() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLimit, [this] { return waiting_ || finished_; });
  }
  // Whether the write returned, and returned without an error.
  bool ToldItSucceeded() {
    if (done_.wait_for(kLimit) != std::future_status::ready) return false;
    try {
      done_.get();
      return true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the other thread's write failed: " << e.what();
      return false;
    }
  }

 private:
  void Note(bool& flag) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      flag = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool finished_ = false;
  std::future<void> done_;
};

struct SharedConnectionCase {
  const char* name;
  // The other thread's write, and whether the reader sees its effect.
  const char* write;
  bool row_b_after;
  // Where the batch ends: its Commit, or a statement inside it that throws.
  bool ends_by_exception;
};

class DBWriteBatchSharedConnectionTest
    : public DBWriteBatchTest,
      public ::testing::WithParamInterface<SharedConnectionCase> {};

// The batch's COMMIT fails busy, for another connection holds a read; the
// write another thread ran on the shared connection meanwhile, and was told
// had succeeded, must survive the rollback.
TEST_P(DBWriteBatchSharedConnectionTest,
       AWriteAnotherThreadWasToldSucceededIsNotLostWithAFailedBatch) {
  const SharedConnectionCase& c = GetParam();
  writer->Exec("INSERT INTO t VALUES ('c')");
  if (!c.row_b_after) writer->Exec("INSERT INTO t VALUES ('b')");
  reader.Exec("BEGIN");
  RowsSeenElsewhere();  // The read the batch's COMMIT cannot get past.

  std::unique_ptr<OtherThreadsWrite> other;
  const auto run_batch = [&] {
    db::WriteBatch batch(writer);
    Insert("a");
    other = std::make_unique<OtherThreadsWrite>([&] { writer->Exec(c.write); });
    ASSERT_TRUE(other->RanOrWaits());
    if (c.ends_by_exception) writer->Exec("INSERT INTO no_such_table VALUES (1)");
    batch.Commit();
  };
  EXPECT_THROW(run_batch(), db::Error);
  reader.Exec("COMMIT");

  ASSERT_TRUE(other->ToldItSucceeded());
  EXPECT_EQ(SeenElsewhere("b"), c.row_b_after);
  EXPECT_FALSE(SeenElsewhere("a")) << "the failed batch's own write";
  EXPECT_TRUE(SeenElsewhere("c"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DBWriteBatchSharedConnectionTest,
    ::testing::Values(
        SharedConnectionCase{"APutFailingAtCommit", "INSERT INTO t VALUES ('b')", true, false},
        SharedConnectionCase{"ADeleteFailingAtCommit", "DELETE FROM t WHERE k='b'", false, false},
        SharedConnectionCase{"APutFailingAtAStatement", "INSERT INTO t VALUES ('b')", true, true},
        SharedConnectionCase{"ADeleteFailingAtAStatement", "DELETE FROM t WHERE k='b'", false,
                             true}),
    [](const ::testing::TestParamInfo<SharedConnectionCase>& info) { return info.param.name; });

class DBWriteBatchLockOrderTest : public DBWriteBatchTest {
 protected:
  // What the lock-order check reported while a case ran.
  std::vector<std::string> Reported() const { return reported_.failures(); }
  void ClearReported() { reported_.clear(); }

  OrderedMutex tails{LockRank::kStoredTails};
  OrderedMutex records{LockRank::kUserRecords};

 private:
  testing::KeptCheckFailures reported_{"lock of rank"};
};

// A lock held across statements is taken before the batch owns the
// connection, or it could wait for a thread that waits for the connection.
TEST_F(DBWriteBatchLockOrderTest, ALockTakenAfterTheBatchsConnectionIsReported) {
  {
    db::WriteBatch batch(writer);
    { const std::lock_guard<OrderedMutex> late(records); }
    batch.Commit();
  }
  // kUserRecords while holding kDBConnection.
  EXPECT_EQ(Reported(), std::vector<std::string>{"lock of rank 2 taken while holding rank 3, which "
                                                 "it may not be taken under"});
}

TEST_F(DBWriteBatchLockOrderTest, LocksTakenInOrderOrTakenAgainAreNot) {
  {
    const std::lock_guard<OrderedMutex> first(tails);
    const std::lock_guard<OrderedMutex> second(records);
    db::WriteBatch batch(writer);
    Insert("a");
    const std::lock_guard<OrderedMutex> again(records);
    batch.Commit();
  }
  EXPECT_TRUE(Reported().empty());
  EXPECT_EQ(RowsSeenElsewhere(), 1u);
}

// Two locks of one rank have no order between them: a thread holding one
// that takes the other could wait for a thread doing the reverse. The ranks
// locked per database file are checked; those locked per connection are
// not, for a thread may read through a second connection while its batch
// owns one (the batch reports two contexts' connections itself).
TEST_F(DBWriteBatchLockOrderTest, TwoLocksOfOneRankAreReportedForTheRanksLockedPerFile) {
  struct Case {
    const char* name;
    LockRank rank;
    bool reported;
  };
  const Case cases[] = {
      {"floor witness's stored tails", LockRank::kFloorWitnessTails, true},
      {"stored tails", LockRank::kStoredTails, true},
      {"user records", LockRank::kUserRecords, true},
      {"connection", LockRank::kDBConnection, false},
      {"record index", LockRank::kStoredRecordIndex, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearReported();
    OrderedMutex one_files{c.rank};
    OrderedMutex another_files{c.rank};
    {
      const std::lock_guard<OrderedMutex> first(one_files);
      const std::lock_guard<OrderedMutex> again(one_files);
      const std::lock_guard<OrderedMutex> second(another_files);
    }
    { const std::lock_guard<OrderedMutex> after_both_were_released(another_files); }
    const std::string rank = std::to_string(static_cast<int>(c.rank));
    const std::vector<std::string> expected =
        c.reported
            ? std::vector<std::string>{"lock of rank " + rank + " taken while holding rank " +
                                       rank + ", which it may not be taken under"}
            : std::vector<std::string>{};
    EXPECT_EQ(Reported(), expected);
  }
}

// A shadow's check takes its floor witness's stored tails (another file's)
// before its own file's, and the witness's loads never take a shadow's. That
// order is the one second lock of the stored tails that is not reported:
// the witness's taken after the own file's is, and so is any other file's
// taken as its own stored tails while the witness's are held.
TEST_F(DBWriteBatchLockOrderTest, AFloorWitnesssTailsAreTakenBeforeTheOwnFilesAndNeverAfter) {
  const auto witness = std::make_shared<OrderedMutex>(LockRank::kStoredTails);
  const auto another = std::make_shared<OrderedMutex>(LockRank::kStoredTails);
  const auto asWitness = [](const std::shared_ptr<OrderedMutex>& file) {
    return std::make_unique<OrderedLock>(file, LockRank::kFloorWitnessTails);
  };
  const auto asOwn = [](const std::shared_ptr<OrderedMutex>& file) {
    return std::make_unique<OrderedLock>(file);
  };
  using Take = std::function<std::unique_ptr<OrderedLock>()>;
  struct Case {
    const char* name;
    std::vector<Take> in_turn;
    // The ranks the report names, none when nothing is reported.
    std::optional<std::pair<int, int>> reported;
  };
  const auto witnesss = [&] { return asWitness(witness); };
  const Case cases[] = {
      {"TheWitnesssThenTheOwn", {witnesss, [&] { return asOwn(another); }}, std::nullopt},
      {"TheOwnThenTheWitnesss", {[&] { return asOwn(another); }, witnesss}, std::pair{0, 1}},
      {"TheWitnesssThenTwoOwn",
       {witnesss, [&] { return asOwn(another); }, [&] { return asOwn(witness); }},
       std::pair{1, 1}},
      {"TwoWitnesses", {witnesss, [&] { return asWitness(another); }}, std::pair{0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearReported();
    {
      std::vector<std::unique_ptr<OrderedLock>> held;
      for (const Take& take : c.in_turn) held.push_back(take());
      // Released in the reverse order.
      while (!held.empty()) held.pop_back();
    }
    const std::vector<std::string> expected =
        c.reported ? std::vector<std::string>{"lock of rank " + std::to_string(c.reported->first) +
                                              " taken while holding rank " +
                                              std::to_string(c.reported->second) +
                                              ", which it may not be taken under"}
                   : std::vector<std::string>{};
    EXPECT_EQ(Reported(), expected);
  }
}

}  // namespace
}  // namespace jexobase
