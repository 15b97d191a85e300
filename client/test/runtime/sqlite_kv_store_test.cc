#include "runtime/localstorage/sqlite_kv_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/internal_error.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db/write_batch.h"
#include "runtime/db_test_support.h"
#include "runtime/global_context.h"
#include "runtime/localstorage/kv_store_key_prefixes.h"
#include "support/check_failure.h"
#include "support/failing_writes_vfs.h"

namespace jexobase {
namespace {

using localstorage::SQLiteKVStore;
using testing::Bytes;

// The user's context with an in-memory database; Replace opens a fresh one
// in its place and Clear leaves the context without a connection.
class InMemoryUserContext : public GlobalContext {
 public:
  InMemoryUserContext() { Replace(); }
  void Replace() { setDB(nullptr, ":memory:"); }
  void Clear() { ClearDBConn(); }
};

class SQLiteKVStoreTest : public ::testing::Test {
 protected:
  std::string Mtime(const std::string& table, const std::string& key) const {
    std::string mtime;
    gctx_.GetDBConn()->QueryRow("SELECT mtime FROM " + table + " WHERE key=?", key).Scan(&mtime);
    return mtime;
  }
  void AgeRecord(const std::string& table, const std::string& key) const {
    gctx_.GetDBConn()->Exec("UPDATE " + table + " SET mtime='2000-01-01 00:00:00' WHERE key=?",
                            key);
  }

  InMemoryUserContext gctx_;
  std::shared_ptr<Context> ctx_ = Context::NewAnyThreadContext(Context::NONE);
};

TEST_F(SQLiteKVStoreTest, TablesAreMadeWithTheirLayout) {
  const localstorage::Permanent permanent(&gctx_);
  const localstorage::Cache cache(&gctx_);
  for (const std::string table : {"kv_store_permanent", "kv_store_cache"}) {
    std::string sql;
    gctx_.GetDBConn()
        ->QueryRow("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", table)
        .Scan(&sql);
    EXPECT_EQ(sql, "CREATE TABLE `" + table +
                       "` (key VARCHAR(128) PRIMARY KEY NOT NULL,value BLOB NOT NULL,mtime "
                       "DATETIME(6) NOT NULL)");
  }
  EXPECT_EQ(localstorage::KVStorePermanent, "kv_store_permanent");
  EXPECT_EQ(localstorage::KVStoreCache, "kv_store_cache");
}

TEST_F(SQLiteKVStoreTest, SetGetReplaceAndDelete) {
  const localstorage::Permanent store(&gctx_);
  std::vector<uint8_t> value = {9, 9};
  EXPECT_FALSE(store.Get(ctx_, "missing", &value));
  EXPECT_EQ(value, (std::vector<uint8_t>{9, 9}));

  store.Set(ctx_, "k", {0x00, 0x01, 0xff});
  ASSERT_TRUE(store.Get(ctx_, "k", &value));
  EXPECT_EQ(value, (std::vector<uint8_t>{0x00, 0x01, 0xff}));

  AgeRecord("kv_store_permanent", "k");
  store.Set(ctx_, "k", {0x42});
  ASSERT_TRUE(store.Get(ctx_, "k", &value));
  EXPECT_EQ(value, std::vector<uint8_t>{0x42});
  const std::string mtime = Mtime("kv_store_permanent", "k");
  EXPECT_NE(mtime, "2000-01-01 00:00:00");
  EXPECT_EQ(mtime.size(), 19u) << mtime;

  store.Delete(ctx_, "k");
  EXPECT_FALSE(store.Get(ctx_, "k", &value));
  EXPECT_NO_THROW(store.Delete(ctx_, "k"));
}

TEST_F(SQLiteKVStoreTest, EmptyValuesAndLongKeys) {
  const localstorage::Cache store(&gctx_);
  store.Set(ctx_, "empty", {});
  std::vector<uint8_t> value = {1};
  ASSERT_TRUE(store.Get(ctx_, "empty", &value));
  EXPECT_TRUE(value.empty());
  std::string type;
  gctx_.GetDBConn()
      ->QueryRow("SELECT typeof(value) FROM kv_store_cache WHERE key=?", std::string("empty"))
      .Scan(&type);
  EXPECT_EQ(type, "blob");

  const std::string long_key = UserSigchainKeyPrefix + std::string(197, 'u');
  ASSERT_EQ(long_key.size(), 200u);
  store.Set(ctx_, long_key, Bytes("chain"));
  ASSERT_TRUE(store.Get(ctx_, long_key, &value));
  EXPECT_EQ(value, Bytes("chain"));
}

TEST_F(SQLiteKVStoreTest, StoresOverOneTableShareRecordsAndTablesAreSeparate) {
  const SQLiteKVStore first(&gctx_, localstorage::KVStoreCache);
  const localstorage::Cache second(&gctx_);
  const localstorage::Permanent permanent(&gctx_);
  first.Set(ctx_, "shared", Bytes("cache value"));
  permanent.Set(ctx_, "shared", Bytes("permanent value"));

  std::vector<uint8_t> value;
  ASSERT_TRUE(second.Get(ctx_, "shared", &value));
  EXPECT_EQ(value, Bytes("cache value"));
  ASSERT_TRUE(permanent.Get(ctx_, "shared", &value));
  EXPECT_EQ(value, Bytes("permanent value"));
}

TEST_F(SQLiteKVStoreTest, AccessRefreshesOnlyTheTime) {
  const localstorage::Permanent store(&gctx_);
  store.Set(ctx_, "k", Bytes("v"));
  AgeRecord("kv_store_permanent", "k");
  store.Access(ctx_, "k");
  EXPECT_NE(Mtime("kv_store_permanent", "k"), "2000-01-01 00:00:00");
  std::vector<uint8_t> value;
  ASSERT_TRUE(store.Get(ctx_, "k", &value));
  EXPECT_EQ(value, Bytes("v"));
  EXPECT_NO_THROW(store.Access(ctx_, "missing"));
}

TEST_F(SQLiteKVStoreTest, FollowsTheContextsCurrentConnection) {
  const localstorage::Permanent store(&gctx_);
  store.Set(ctx_, "k", Bytes("old database"));

  // A new connection has no tables yet: the store does not recreate them,
  // so a read of the missing table fails instead of claiming no record.
  gctx_.Replace();
  std::vector<uint8_t> value;
  EXPECT_THROW(store.Get(ctx_, "k", &value), db::Error);
  const localstorage::Permanent rebuilt(&gctx_);
  EXPECT_FALSE(store.Get(ctx_, "k", &value));
  store.Set(ctx_, "k", Bytes("new database"));
  ASSERT_TRUE(rebuilt.Get(ctx_, "k", &value));
  EXPECT_EQ(value, Bytes("new database"));

  gctx_.Clear();
  const auto expect_no_conn = [](const auto& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.get_error_msg(), "GlobalContext: db_conn_ is a nullptr");
      EXPECT_EQ(e.get_ext_code(), 70);
    }
  };
  expect_no_conn([&] { store.Set(ctx_, "k", Bytes("v")); });
  expect_no_conn([&] { store.Get(ctx_, "k", &value); });
  expect_no_conn([&] { store.Delete(ctx_, "k"); });
  expect_no_conn([&] { store.Access(ctx_, "k"); });
  expect_no_conn([&] { localstorage::Cache cache(&gctx_); });
}

TEST_F(SQLiteKVStoreTest, AStoreWithoutAContextIsRefused) {
  try {
    localstorage::Permanent store(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.get_error_msg(), "Contextified: gctx is a nullptr");
    EXPECT_EQ(e.get_ext_code(), 70);
  }
}

TEST_F(SQLiteKVStoreTest, FailedReadIsAnErrorNotAMissingRecord) {
  // A view under the store's name whose value fails while the query runs.
  gctx_.GetDBConn()->Exec(
      "CREATE VIEW failing AS SELECT 'k' AS key, abs(-9223372036854775808) AS value;");
  const SQLiteKVStore store(&gctx_, "failing");
  std::vector<uint8_t> value = {7};
  EXPECT_THROW(store.Get(ctx_, "k", &value), db::Error);
  EXPECT_EQ(value, std::vector<uint8_t>{7});
}

TEST_F(SQLiteKVStoreTest, TableNameMustBeAPlainIdentifier) {
  for (const std::string bad : {"", "1table", "kv store", "kv`; DROP TABLE x; --", "a.b"}) {
    EXPECT_THROW(SQLiteKVStore(&gctx_, bad), db::Error) << bad;
  }
  EXPECT_NO_THROW(SQLiteKVStore(&gctx_, "Custom_table2"));
}

TEST_F(SQLiteKVStoreTest, OneConnectionServesManyThreads) {
  const localstorage::Permanent store(&gctx_);
  constexpr int kThreads = 4;
  constexpr int kKeys = 50;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto ctx = Context::NewWorkerThreadContext(Context::NONE);
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = std::to_string(t) + "-" + std::to_string(k);
        store.Set(ctx, key, Bytes(key));
        std::vector<uint8_t> value;
        if (!store.Get(ctx, key, &value) || value != Bytes(key)) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  unsigned int count = 0;
  gctx_.GetDBConn()->QueryRow("SELECT count(*) FROM kv_store_permanent").Scan(&count);
  EXPECT_EQ(count, static_cast<unsigned int>(kThreads * kKeys));
}

// A store fetches the context's connection for each statement; while a
// batch is open on its thread that is the batch's own, kept alive by it,
// whatever the context holds by then.
TEST_F(SQLiteKVStoreTest, AWriteInABatchStaysOnTheConnectionItBeganOn) {
  for (const bool cleared : {false, true}) {
    SCOPED_TRACE(cleared ? "cleared" : "replaced");
    InMemoryUserContext gctx;
    const localstorage::Permanent store(&gctx);
    const std::weak_ptr<db::Conn> began_on = gctx.GetDBConn();
    unsigned int rows = 0;
    {
      db::WriteBatch batch = gctx.OpenWriteBatch();
      cleared ? gctx.Clear() : gctx.Replace();
      store.Set(ctx_, "k", Bytes("v"));
      batch.Commit();
      ASSERT_FALSE(began_on.expired());
      began_on.lock()->QueryRow("SELECT count(*) FROM kv_store_permanent").Scan(&rows);
    }
    EXPECT_EQ(rows, 1u);
    EXPECT_TRUE(began_on.expired()) << "the batch let its connection go";
    if (!cleared) {
      gctx.GetDBConn()
          ->QueryRow("SELECT count(*) FROM sqlite_master WHERE name='kv_store_permanent'")
          .Scan(&rows);
      EXPECT_EQ(rows, 0u) << "the connection installed since";
    }
  }
}

// One user's batch is that user's alone: a body that reached a second
// user's store would write to that user's own connection, outside the batch,
// and test builds report it, for the two connections have no lock order.
TEST_F(SQLiteKVStoreTest, ABatchBodyReachingAnotherUsersStoreIsReportedAndStaysOffTheBatch) {
  const testing::KeptCheckFailures reported("lock of rank");
  InMemoryUserContext other;
  const localstorage::Permanent others_store(&other);
  {
    db::WriteBatch batch = gctx_.OpenWriteBatch();
    EXPECT_EQ(gctx_.GetDBConn(), db::WriteBatch::OpenOnThisThreadFor(&gctx_));
    others_store.Set(ctx_, "k", Bytes("v"));
    batch.Commit();
  }
  EXPECT_FALSE(reported.failures().empty());
  // kDBConnection while holding another lock of it.
  for (const std::string& failure : reported.failures()) {
    EXPECT_EQ(failure,
              "lock of rank 3 taken while holding rank 3, which it may not be taken under");
  }
  unsigned int rows = 0;
  gctx_.GetDBConn()
      ->QueryRow("SELECT count(*) FROM sqlite_master WHERE name='kv_store_permanent'")
      .Scan(&rows);
  EXPECT_EQ(rows, 0u) << "the batch's user got the other user's table";
  std::vector<uint8_t> value;
  EXPECT_TRUE(others_store.Get(ctx_, "k", &value));
}

// The user's database in a file, over a disk that fails writes on cue, under
// the key derived from one device key: Reopen opens the file afresh.
class SQLiteKVStoreOnAFailingDiskTest : public ::testing::Test {
 protected:
  SQLiteKVStoreOnAFailingDiskTest() {
    gctx_.setUID(UserID("u1"));
    gctx_.setJBDeviceID(JBDeviceID("d1"));
    Reopen();
  }
  void Reopen() { gctx_.setDB(&provider_, dir_.str()); }

  testing::FailingWritesVfs disk_;
  testing::TempDir dir_;
  const DeviceKeyProvider provider_{DeviceKey::KeyGen()};
  GlobalContext gctx_;
  std::shared_ptr<Context> ctx_ = Context::NewAnyThreadContext(Context::NONE);
};

// A Set that meets any failure of the disk, once or until there is room
// again, fails saying so and leaves nothing of itself: the old value reads,
// now and after the file is opened afresh, the file is whole, and once the
// disk is sound the next Set stores.
TEST_F(SQLiteKVStoreOnAFailingDiskTest, ASetThatMeetsAFailingWriteFailsAndKeepsTheOldValue) {
  const localstorage::Permanent store(&gctx_);
  for (const auto& failure : testing::FailingWritesVfs::EveryRefusal()) {
    for (const int count : {1, testing::FailingWritesVfs::kUntilDisarmed}) {
      SCOPED_TRACE(std::string(failure.name) + (count == 1 ? ", once" : ", until disarmed"));
      store.Set(ctx_, "k", Bytes("old"));
      disk_.Arm(failure.kind, 1, count, failure.step);
      EXPECT_THROW(store.Set(ctx_, "k", Bytes("a new value")), db::Error);
      EXPECT_GT(disk_.Refused(), 0) << "the disk refused nothing";
      disk_.Disarm();
      std::vector<uint8_t> value;
      ASSERT_TRUE(store.Get(ctx_, "k", &value));
      EXPECT_EQ(value, Bytes("old"));
      Reopen();
      ASSERT_TRUE(store.Get(ctx_, "k", &value));
      EXPECT_EQ(value, Bytes("old")) << "a failed write stood after the file was opened afresh";
      std::string integrity;
      gctx_.GetDBConn()->QueryRow("PRAGMA integrity_check").Scan(&integrity);
      EXPECT_EQ(integrity, "ok");
      store.Set(ctx_, "k", Bytes("stored"));
      Reopen();
      ASSERT_TRUE(store.Get(ctx_, "k", &value));
      EXPECT_EQ(value, Bytes("stored"));
    }
  }
}

TEST(KVStoreKeyPrefixesTest, Values) {
  EXPECT_EQ(UserSigchainKeyPrefix, "us_");
  EXPECT_EQ(GroupForEmailKeyPrefix, "gremail_");
  EXPECT_EQ(SigchainTailKeyPrefix, "tail_");
  EXPECT_EQ(SigchainInboxKeyPrefix, "si_");
  EXPECT_EQ(NeedBackupKeyNotificationPrefix, "bak_notif_");
  EXPECT_EQ(GroupSigchainKeyPrefix, "gr_");
  EXPECT_EQ(EmailInfoKeyPrefix, "email_info_");
  EXPECT_EQ(JTTVerifierRootPrefix, "jttv_root_");
}

}  // namespace
}  // namespace jexobase
