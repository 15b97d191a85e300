#include "sigchain/sigchain_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <gsl/narrow>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "raradiver/schema_test_support.h"
#include "runtime/db/conn.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/long_run_rounds.h"
#include "support/sql_statement_count.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using schema_test::Deterministic;
using schema_test::Wire;
using testing::Bytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LoggedMessages;
using testing::TempDir;
using testing::TestUserContext;
using testing_util::ThrowsInternalError;

// A user state with devices, per-user-key secrets, an escrowed device key
// and all three side chains.
client::UserChainState SampleUserChain() {
  client::UserChainState state;
  state.mutable_chain_state()->mutable_seqno()->set_seqno(3);
  state.mutable_chain_state()->mutable_tail_hash()->set_hash(std::string(32, '\x0c'));
  state.mutable_user_id()->set_uid("u1");
  state.set_is_self(true);
  auto& device = (*state.mutable_devices())[1];
  device.mutable_seqno()->set_seqno(1);
  device.set_active(true);
  (*state.mutable_puk_secrets())[1].set_seed(std::string(32, '\x11'));
  (*state.mutable_escrow_device_keys())[2] = std::string(64, '\x22');
  auto* other = state.mutable_other_chains();
  other->mutable_account_chain()->mutable_account_id()->set_id("x");
  other->mutable_account_chain()->mutable_chain_state()->mutable_seqno()->set_seqno(10);
  other->mutable_adn_chain()->mutable_adn()->set_domain("example.org");
  other->mutable_email_chain()->mutable_email()->set_email("u1@example.org");
  return state;
}

raradiver::v1::LinkHash Hash(char fill) {
  raradiver::v1::LinkHash hash;
  hash.set_hash(std::string(32, fill));
  return hash;
}

std::vector<uint8_t> WithByte(uint8_t schema, const std::string& payload) {
  std::vector<uint8_t> value = Bytes(payload);
  value.insert(value.begin(), schema);
  return value;
}

class SigchainStorageTest : public ::testing::Test {
 protected:
  SigchainStorageTest() {
    user_.OpenDatabaseFile(dir_.str(), device_key_);
    storage_ = std::make_unique<SigchainStorage>(&user_.gctx);
  }

  // The stored value under key in table, or none.
  std::optional<std::vector<uint8_t>> Row(const std::string& table, const std::string& key) {
    std::vector<uint8_t> value;
    if (!localstorage::SQLiteKVStore(&user_.gctx, table).Get(ctx(), key, &value)) {
      return std::nullopt;
    }
    return value;
  }
  void PutRow(const std::string& table, const std::string& key, const std::vector<uint8_t>& value) {
    localstorage::SQLiteKVStore(&user_.gctx, table).Set(ctx(), key, value);
  }
  std::vector<std::string> Logged(const std::string& function) const {
    return LoggedMessages(user_.logger, "SigchainStorage", function);
  }
  LogLevel LevelOf(const std::string& text) const {
    for (const auto& entry : user_.logger.entries()) {
      if (entry.line.find(text) != std::string::npos) return entry.level;
    }
    ADD_FAILURE() << "no line with " << text;
    return LogLevel_Default;
  }
  const std::shared_ptr<Context>& ctx() const { return user_.ctx; }
  // The ways a record is set aside: the row it lies in, and the call that
  // sets aside what lies there.
  struct SetAsideKind {
    const char* name;
    const char* table;
    const char* key;
    std::function<void()> set_aside;
  };
  std::vector<SetAsideKind> SetAsideKinds() {
    return {
        {"AUserRecordStoredOver", "kv_store_cache", "us_u1",
         [&] {
           storage_->StoreUser(ctx(), UserID("u1"), user_sigchain::State(SampleUserChain()));
         }},
        {"AUserRecordFetched", "kv_store_cache", "us_u1",
         [&] {
           user_sigchain::State out(client::UserChainState{});
           EXPECT_FALSE(storage_->FetchUser(ctx(), UserID("u1"), &out));
         }},
        {"ATailReplaced", "kv_store_permanent", "tail_-1-u1",
         [&] { storage_->ReplaceTail(ctx(), ChainType::USER, "u1", Hash('\x01')); }},
    };
  }

  TempDir dir_;
  DeviceKey device_key_ = DeviceKey::KeyGen();
  TestUserContext user_{"u1"};
  std::unique_ptr<SigchainStorage> storage_;
};

TEST_F(SigchainStorageTest, RecordsLieUnderTheirKeysInTheirTablesAndReadBack) {
  const user_sigchain::State state(SampleUserChain());
  storage_->StoreUser(ctx(), UserID("u1"), state);
  storage_->StoreTail(ctx(), ChainType::USER, "u1", Hash('\x01'));
  storage_->StoreTail(ctx(), ChainType::ACCOUNT, "x", Hash('\x03'));
  storage_->StoreGroupForEmail(ctx(), "team@example.org", GroupID("g-1"));

  EXPECT_EQ(Row("kv_store_cache", "us_u1"), WithByte(7, Wire(state.GetState())));
  EXPECT_EQ(Row("kv_store_permanent", "tail_-1-u1"), WithByte(1, Wire(Hash('\x01'))));
  EXPECT_EQ(Row("kv_store_permanent", "tail_-3-x"), WithByte(1, Wire(Hash('\x03'))));
  EXPECT_EQ(Row("kv_store_cache", "gremail_team@example.org"), WithByte(1, "g-1"));
  for (const std::string key : {"tail_-1-u1", "tail_-3-x"}) {
    EXPECT_EQ(Row("kv_store_cache", key), std::nullopt) << key;
  }
  for (const std::string key : {"us_u1", "gremail_team@example.org"}) {
    EXPECT_EQ(Row("kv_store_permanent", key), std::nullopt) << key;
  }

  // The file on disk is encrypted, and another context of the user opening
  // it under the same device key reads every record back.
  const std::string path =
      db::UserDBFilepath(db::UserDBLocation{dir_.str(), "u1", "", /*dev_key_server=*/true});
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_NE(testing::ReadFileBytes(path).substr(0, 15), "SQLite format 3");
  TestUserContext reader("u1");
  reader.OpenDatabaseFile(dir_.str(), device_key_);
  const SigchainStorage second(&reader.gctx);

  user_sigchain::State back(client::UserChainState{});
  ASSERT_TRUE(second.FetchUser(reader.ctx, UserID("u1"), &back));
  EXPECT_EQ(Deterministic(back.GetState()), Deterministic(state.GetState()));
  EXPECT_EQ(back.GetState().other_chains().account_chain().account_id().id(), "x");
  EXPECT_EQ(back.GetState().other_chains().adn_chain().adn().domain(), "example.org");
  EXPECT_EQ(back.GetState().other_chains().email_chain().email().email(), "u1@example.org");
  raradiver::v1::LinkHash tail;
  ASSERT_TRUE(second.FetchTail(reader.ctx, ChainType::ACCOUNT, "x", &tail));
  EXPECT_EQ(tail.hash(), std::string(32, '\x03'));
  ASSERT_TRUE(second.FetchTail(reader.ctx, ChainType::USER, "u1", &tail));
  EXPECT_EQ(tail.hash(), std::string(32, '\x01'));
  GroupID group;
  ASSERT_TRUE(second.FetchGroupForEmail(reader.ctx, "team@example.org", &group));
  EXPECT_EQ(group, GroupID("g-1"));

  // Keys are the identifiers as they are: another case is another record.
  EXPECT_FALSE(second.FetchTail(reader.ctx, ChainType::ACCOUNT, "X", &tail));
  EXPECT_FALSE(second.FetchTail(reader.ctx, ChainType::EMAIL, "x", &tail));
  EXPECT_FALSE(second.FetchUser(reader.ctx, UserID("U1"), &back));
  EXPECT_FALSE(second.FetchGroupForEmail(reader.ctx, "Team@example.org", &group));
  EXPECT_EQ(group, GroupID("g-1"));
}

TEST_F(SigchainStorageTest, AStoreReplacesTheRecord) {
  client::UserChainState newer = SampleUserChain();
  newer.mutable_chain_state()->mutable_seqno()->set_seqno(4);
  storage_->StoreUser(ctx(), UserID("u1"), user_sigchain::State(SampleUserChain()));
  storage_->StoreUser(ctx(), UserID("u1"), user_sigchain::State(newer));
  storage_->StoreTail(ctx(), ChainType::ACCOUNT, "x", Hash('\x0a'));
  storage_->StoreTail(ctx(), ChainType::ACCOUNT, "x", Hash('\x0b'));

  user_sigchain::State back(client::UserChainState{});
  ASSERT_TRUE(storage_->FetchUser(ctx(), UserID("u1"), &back));
  EXPECT_EQ(back.GetSeqno(), 4u);
  raradiver::v1::LinkHash tail;
  ASSERT_TRUE(storage_->FetchTail(ctx(), ChainType::ACCOUNT, "x", &tail));
  EXPECT_EQ(tail.hash(), std::string(32, '\x0b'));
  // A readable record is replaced in place, nothing is set aside.
  EXPECT_EQ(Row("kv_store_cache", "us_u1.unreadable"), std::nullopt);
}

TEST_F(SigchainStorageTest, AForeignSchemaByteIsAMissUntilTheNextStore) {
  const std::string payload = Wire(SampleUserChain());
  PutRow("kv_store_cache", "us_u1", WithByte(6, payload));
  PutRow("kv_store_permanent", "tail_-3-x", WithByte(2, Wire(Hash('\x03'))));
  PutRow("kv_store_cache", "gremail_a@b", WithByte(0, "g"));

  const client::UserChainState untouched = [] {
    client::UserChainState state;
    state.mutable_user_id()->set_uid("before");
    return state;
  }();
  user_sigchain::State out(untouched);
  EXPECT_FALSE(storage_->FetchUser(ctx(), UserID("u1"), &out));
  EXPECT_EQ(out.GetState().user_id().uid(), "before");
  // A tail is the floor of its chain: one of another schema is no miss.
  raradiver::v1::LinkHash tail = Hash('\x09');
  EXPECT_THROW(storage_->FetchTail(ctx(), ChainType::ACCOUNT, "x", &tail), ClientException);
  EXPECT_EQ(tail.hash(), std::string(32, '\x09'));
  GroupID group("kept");
  EXPECT_FALSE(storage_->FetchGroupForEmail(ctx(), "a@b", &group));
  EXPECT_EQ(group, GroupID("kept"));

  EXPECT_THAT(Logged("stripVersion"),
              ElementsAre("user: u1 has a cached value, but it's from a different version "
                          "(found 6 != 7 expected)",
                          "tail for chain: ACCOUNT iden: x has a cached value, but it's from a "
                          "different version (found 2 != 1 expected)",
                          "group email: a@b has a cached value, but it's from a different "
                          "version (found 0 != 1 expected)"));
  EXPECT_EQ(LevelOf("(found 6 != 7 expected)"), LogLevel_Debug);

  // Reading leaves every row as it was.
  EXPECT_EQ(Row("kv_store_cache", "us_u1"), WithByte(6, payload));
  EXPECT_EQ(Row("kv_store_permanent", "tail_-3-x"), WithByte(2, Wire(Hash('\x03'))));
  EXPECT_EQ(Row("kv_store_cache", "gremail_a@b"), WithByte(0, "g"));

  // The next store of the user moves the old record aside, next to what an
  // earlier move left there; tails and groups are overwritten.
  PutRow("kv_store_cache", "us_u1.unreadable", Bytes("older"));
  const user_sigchain::State fresh(SampleUserChain());
  storage_->StoreUser(ctx(), UserID("u1"), fresh);
  EXPECT_EQ(Row("kv_store_cache", "us_u1.unreadable"), Bytes("older"));
  EXPECT_EQ(Row("kv_store_cache", "us_u1.2.unreadable"), WithByte(6, payload));
  EXPECT_EQ(Row("kv_store_cache", "us_u1"), WithByte(7, Wire(fresh.GetState())));
  EXPECT_THAT(Logged("keepAside"), ElementsAre("kept the value of us_u1 that is not used as "
                                               "us_u1.2.unreadable"));
  storage_->StoreTail(ctx(), ChainType::ACCOUNT, "x", Hash('\x04'));
  ASSERT_TRUE(storage_->FetchTail(ctx(), ChainType::ACCOUNT, "x", &tail));
  EXPECT_EQ(tail.hash(), std::string(32, '\x04'));
}

TEST_F(SigchainStorageTest, ACorruptUserRecordIsMovedAsideUnchanged) {
  // Schema byte 7, then a field-1 record whose length runs past the end.
  const std::vector<uint8_t> corrupt = {7, 0x0a, 0x7f, 0x01};
  PutRow("kv_store_cache", "us_u1", corrupt);
  PutRow("kv_store_cache", "us_u1.unreadable", Bytes("older"));

  user_sigchain::State out(client::UserChainState{});
  EXPECT_FALSE(storage_->FetchUser(ctx(), UserID("u1"), &out));
  EXPECT_THAT(Logged("FetchUser"),
              ElementsAre("corrupted value in user cache for ID: u1, got error: <error "
                          "code:6001>: internal error during FetchUser: parsing message error: "
                          "client.UserChainState"));
  EXPECT_EQ(LevelOf("corrupted value in user cache"), LogLevel_Error);
  EXPECT_EQ(LevelOf("kept the value of us_u1"), LogLevel_Warning);
  EXPECT_EQ(Row("kv_store_cache", "us_u1"), std::nullopt);
  EXPECT_EQ(Row("kv_store_cache", "us_u1.unreadable"), Bytes("older"));
  EXPECT_EQ(Row("kv_store_cache", "us_u1.2.unreadable"), corrupt);

  // A later fetch is a plain miss; the records set aside stay.
  EXPECT_FALSE(storage_->FetchUser(ctx(), UserID("u1"), &out));
  storage_->StoreUser(ctx(), UserID("u1"), user_sigchain::State(SampleUserChain()));
  EXPECT_EQ(Row("kv_store_cache", "us_u1.unreadable"), Bytes("older"));
  EXPECT_EQ(Row("kv_store_cache", "us_u1.2.unreadable"), corrupt);
}

TEST_F(SigchainStorageTest, AStoreOverACorruptUserRecordMovesItAsideFirst) {
  const std::vector<uint8_t> corrupt = {7, 0xff};
  PutRow("kv_store_cache", "us_u1", corrupt);
  storage_->StoreUser(ctx(), UserID("u1"), user_sigchain::State(SampleUserChain()));
  EXPECT_EQ(Row("kv_store_cache", "us_u1.unreadable"), corrupt);
  user_sigchain::State back(client::UserChainState{});
  ASSERT_TRUE(storage_->FetchUser(ctx(), UserID("u1"), &back));
  EXPECT_EQ(back.GetState().user_id().uid(), "u1");
}

// The stored users are listed by reading alone: a key that only looks like
// a user record's (the prefix's '_' as a wildcard would match it) is passed
// over; a record that does not parse, one of another schema and every copy
// set aside (even one that parses) are told as unreadable records of their
// users; none of them is moved aside or changed.
TEST_F(SigchainStorageTest, StoredUsersAreListedWithoutMovingAnything) {
  storage_->StoreUser(ctx(), UserID("u1"), user_sigchain::State(SampleUserChain()));
  storage_->StoreUser(ctx(), UserID("u_2"), user_sigchain::State(SampleUserChain()));
  const std::vector<uint8_t> parses = Row("kv_store_cache", "us_u1").value();
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> others = {
      {"usXu3", WithByte(7, SampleUserChain().SerializeAsString())},
      {"us_u4", {7, 0x0a, 0x7f, 0x01}},
      {"us_u5", WithByte(6, "an older layout")},
      {"us_u6.unreadable", parses},
      {"us_u7.2.unreadable", {7, 0x0a, 0x7f, 0x01}},
  };
  for (const auto& [key, value] : others) PutRow("kv_store_cache", key, value);

  std::vector<std::string> listed;
  std::vector<std::string> unreadable;
  storage_->ForEachStoredUser(
      ctx(),
      [&](const UserID& uid, const user_sigchain::State& state) {
        EXPECT_EQ(state.GetState().user_id().uid(), "u1");
        listed.push_back(uid);
      },
      [&](const UserID& uid) { unreadable.push_back(uid); });
  EXPECT_THAT(listed, ElementsAre("u1", "u_2"));
  EXPECT_THAT(unreadable, ElementsAre("u4", "u5", "u6", "u7"));
  for (const auto& [key, value] : others) EXPECT_EQ(Row("kv_store_cache", key), value) << key;
  EXPECT_EQ(Row("kv_store_cache", "us_u4.unreadable"), std::nullopt);
}

// The records told of one chain through the index are those a scan of every
// record tells of it, whoever wrote the records since the index was built:
// the storage, a write beside it on the same connection, another connection
// to the same file.
TEST_F(SigchainStorageTest, TheRecordsAttachingAChainAreThoseAScanOfEveryRecordFinds) {
  using Each = std::function<void(const UserID&, const user_sigchain::State&)>;
  using Unreadable = std::function<void(const UserID&)>;
  using Listing = std::function<void(const std::string& account, const Each&, const Unreadable&)>;
  const Listing scan = [&](const std::string&, const Each& each, const Unreadable& unreadable) {
    storage_->ForEachStoredUser(ctx(), each, unreadable);
  };
  const Listing indexed = [&](const std::string& account, const Each& each,
                              const Unreadable& unreadable) {
    storage_->ForEachStoredUserAttaching(ctx(), ChainType::ACCOUNT, account, each, unreadable);
  };
  // What a listing tells of the account chain: the users whose records
  // attach it or are another user's, and those whose records do not read.
  using Told = std::pair<std::vector<std::string>, std::vector<std::string>>;
  const auto told = [](const std::string& account, const Listing& list) {
    Told found;
    list(
        account,
        [&](const UserID& uid, const user_sigchain::State& state) {
          if (state.GetState().other_chains().account_chain().account_id().id() == account ||
              state.GetState().user_id().uid() != uid) {
            found.first.push_back(uid);
          }
        },
        [&](const UserID& uid) { found.second.push_back(uid); });
    return found;
  };
  const auto record = [](const std::string& uid, const std::string& account) {
    client::UserChainState state = SampleUserChain();
    state.mutable_user_id()->set_uid(uid);
    state.mutable_other_chains()->mutable_account_chain()->mutable_account_id()->set_id(account);
    return user_sigchain::State(state);
  };
  TestUserContext elsewhere{"u1"};
  elsewhere.OpenDatabaseFile(dir_.str(), device_key_);
  const SigchainStorage other_connection(&elsewhere.gctx);

  struct Write {
    const char* name;
    std::function<void()> write;
  };
  const Write writes[] = {
      {"Stored", [&] { storage_->StoreUser(ctx(), UserID("u2"), record("u2", "x")); }},
      {"StoredAttachingAnother",
       [&] { storage_->StoreUser(ctx(), UserID("u3"), record("u3", "y")); }},
      {"MovedToAnotherChain", [&] { storage_->StoreUser(ctx(), UserID("u2"), record("u2", "y")); }},
      {"AnotherUsersRecord",
       [&] { PutRow("kv_store_cache", "us_u8", Row("kv_store_cache", "us_u3").value()); }},
      {"DamagedInPlace", [&] { PutRow("kv_store_cache", "us_u4", {7, 0x0a, 0x7f, 0x01}); }},
      {"SetAsideBeside",
       [&] { PutRow("kv_store_cache", "us_u5.unreadable", Row("kv_store_cache", "us_u2").value()); }},
      {"SetAsideByARead",
       [&] {
         user_sigchain::State read{client::UserChainState()};
         EXPECT_FALSE(storage_->FetchUser(ctx(), UserID("u4"), &read));
       }},
      {"Deleted", [&] { localstorage::Cache(&user_.gctx).Delete(ctx(), "us_u2"); }},
      {"ByAnotherConnection",
       [&] { other_connection.StoreUser(elsewhere.ctx, UserID("u6"), record("u6", "x")); }},
      {"DeletedByAnotherConnection",
       [&] { localstorage::Cache(&elsewhere.gctx).Delete(elsewhere.ctx, "us_u6"); }},
      // The index takes the record in, then the transaction is undone.
      {"StoredAndRolledBack",
       [&] {
         const std::shared_ptr<db::Conn> conn = user_.gctx.GetDBConn();
         conn->Exec("BEGIN");
         storage_->StoreUser(ctx(), UserID("u7"), record("u7", "y"));
         told("y", indexed);
         conn->Exec("ROLLBACK");
       }},
      // The index takes in a record moved to another chain, then the move
      // is undone to a savepoint, inside a transaction that goes on.
      {"MovedAndRolledBackToASavepoint",
       [&] {
         const std::shared_ptr<db::Conn> conn = user_.gctx.GetDBConn();
         conn->Exec("SAVEPOINT undone");
         storage_->StoreUser(ctx(), UserID("u1"), record("u1", "y"));
         told("y", indexed);
         conn->Exec("ROLLBACK TO undone");
         conn->Exec("RELEASE undone");
       }},
  };
  storage_->StoreUser(ctx(), UserID("u1"), record("u1", "x"));
  EXPECT_EQ(told("x", indexed), told("x", scan));
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    w.write();
    for (const std::string account : {"x", "y"}) {
      SCOPED_TRACE(account);
      EXPECT_EQ(told(account, indexed), told(account, scan));
    }
  }
}

// However often a record is written while no look-up reads the log of
// changed records, the log holds its key once.
TEST_F(SigchainStorageTest, TheIndexsLogHoldsEachChangedRecordOnce) {
  client::UserChainState state = SampleUserChain();
  const auto store = [&] { storage_->StoreUser(ctx(), UserID("u1"), user_sigchain::State(state)); };
  store();
  storage_->ForEachStoredUserAttaching(ctx(), ChainType::ACCOUNT, "x",
                                       [](const UserID&, const user_sigchain::State&) {});
  for (int i = 0; i < 20; ++i) store();
  unsigned int logged = 0;
  user_.gctx.GetDBConn()
      ->QueryRow("SELECT count(*) FROM temp.stored_record_changes")
      .Scan(&logged);
  EXPECT_EQ(logged, 1u);
}

// A tail is the floor of its chain: one that cannot be read never reads as
// absent, and stays for a later build or a repair.
TEST_F(SigchainStorageTest, AnUnreadableTailThrowsAndIsKept) {
  // Cut inside the hash, of another schema byte, empty, and the schema byte
  // alone (a hash of nothing, which no chain holds).
  const std::vector<std::vector<uint8_t>> unreadable = {{1, 0x0a, 0x05}, {2, 0x0a, 0x00}, {}, {1}};
  for (const std::vector<uint8_t>& value : unreadable) {
    SCOPED_TRACE(hexEncodeUnchecked(std::string(value.begin(), value.end())));
    PutRow("kv_store_permanent", "tail_-4-example.org", value);
    raradiver::v1::LinkHash tail = Hash('\x09');
    EXPECT_THAT([&] { storage_->FetchTail(ctx(), ChainType::ADN, "example.org", &tail); },
                ThrowsInternalError<ClientException>(
                    1, 120, "FetchTail: unreadable tail for chain: ADN iden: example.org"));
    EXPECT_EQ(tail.hash(), std::string(32, '\x09'));
    EXPECT_EQ(Row("kv_store_permanent", "tail_-4-example.org"), value);
  }
  EXPECT_THAT(Logged("FetchTail"),
              Contains("corrupted value in tail cache for chain: ADN, iden: example.org, got "
                       "error: <error code:6001>: internal error during FetchTail: parsing "
                       "message error: raradiver.v1.LinkHash"));
}

// A repair keeps the bytes it replaces.
TEST_F(SigchainStorageTest, AReplacedTailIsMovedAside) {
  const std::vector<uint8_t> damaged = {1, 0x0a, 0x05};
  PutRow("kv_store_permanent", "tail_-1-u1", damaged);
  storage_->ReplaceTail(ctx(), ChainType::USER, "u1", Hash('\x01'));
  EXPECT_EQ(Row("kv_store_permanent", "tail_-1-u1.unreadable"), damaged);
  raradiver::v1::LinkHash tail;
  ASSERT_TRUE(storage_->FetchTail(ctx(), ChainType::USER, "u1", &tail));
  EXPECT_EQ(tail.hash(), std::string(32, '\x01'));
  // With nothing there, nothing is moved.
  storage_->ReplaceTail(ctx(), ChainType::USER, "u2", Hash('\x02'));
  EXPECT_EQ(Row("kv_store_permanent", "tail_-1-u2.unreadable"), std::nullopt);
}

// Bytes set aside are evidence of what lay there (a user record may hold
// escrowed device keys): a later set-aside never overwrites an earlier one,
// but keeps its bytes next to it, once.
TEST_F(SigchainStorageTest, ALaterSetAsideKeepsEveryEarlierOne) {
  const std::vector<uint8_t> first = {7, 0x0a, 0x7f, 0x01};
  const std::vector<uint8_t> second = {7, 0xff};
  const std::string key2 = ".2.unreadable";
  for (const SetAsideKind& kind : SetAsideKinds()) {
    SCOPED_TRACE(kind.name);
    for (const char* suffix : {"", ".unreadable", ".2.unreadable", ".3.unreadable"}) {
      localstorage::SQLiteKVStore(&user_.gctx, kind.table)
          .Delete(ctx(), kind.key + std::string(suffix));
    }
    for (const auto& damage : {first, second, first, second}) {
      PutRow(kind.table, kind.key, damage);
      kind.set_aside();
    }
    EXPECT_EQ(Row(kind.table, kind.key + std::string(".unreadable")), first);
    EXPECT_EQ(Row(kind.table, kind.key + key2), second);
    EXPECT_EQ(Row(kind.table, kind.key + std::string(".3.unreadable")), std::nullopt);
  }
  // A name taken by another record is passed over, never overwritten.
  PutRow("kv_store_permanent", "tail_-1-u9.unreadable", Bytes("a live record"));
  PutRow("kv_store_permanent", "tail_-1-u9", second);
  storage_->ReplaceTail(ctx(), ChainType::USER, "u9", Hash('\x09'));
  EXPECT_EQ(Row("kv_store_permanent", "tail_-1-u9.unreadable"), Bytes("a live record"));
  EXPECT_EQ(Row("kv_store_permanent", "tail_-1-u9.2.unreadable"), second);
}

// Each damage set aside in a long run of them, every one with new bytes:
// all are kept, and a set-aside costs the statements the first one cost,
// however many copies lie aside already.
TEST_F(SigchainStorageTest, ALongRunOfSetAsidesCostsTheSameEach) {
  for (const SetAsideKind& kind : SetAsideKinds()) {
    SCOPED_TRACE(kind.name);
    const localstorage::SQLiteKVStore table(&user_.gctx, kind.table);
    for (const std::string& key : table.KeysWithPrefix(ctx(), kind.key)) table.Delete(ctx(), key);
    const auto statementsOfASetAside = [&](size_t round) {
      // A field-1 record whose length runs past the end, apart in each round.
      std::vector<uint8_t> damage = {7, 0x0a, 0x7f};
      const std::string apart = std::to_string(round);
      damage.insert(damage.end(), apart.begin(), apart.end());
      PutRow(kind.table, kind.key, damage);
      const testing::SqlStatementCount count(user_.gctx);
      kind.set_aside();
      return count.Statements();
    };
    const std::vector<std::string> first = statementsOfASetAside(0);
    testing::RunNThen4NRounds(
        8,
        [&](size_t round) {
          const std::vector<std::string> statements = statementsOfASetAside(round);
          EXPECT_EQ(statements.size(), first.size()) << "round " << round;
        },
        [&](size_t rounds) {
          EXPECT_EQ(table.KeysWithPrefix(ctx(), kind.key + std::string(".")).size(), rounds);
        });
  }
}

// A tail record names a tail through damage only while it is that tail's
// record with a few bits flipped or cut short, never merely a prefix of it.
TEST_F(SigchainStorageTest, ATailRecordNamesATailOnlyThroughLightDamage) {
  const std::vector<uint8_t> tail = WithByte(1, Wire(Hash('\x0c')));  // 1, 0x0a, 32, hash
  const auto flipped = [&](int bits) {
    std::vector<uint8_t> value = tail;
    for (int i = 0; i < bits; ++i) value.at(3 + i / 8) ^= static_cast<uint8_t>(1u << (i % 8));
    return value;
  };
  const auto cut = [&](size_t hash_bytes_left) {
    return std::vector<uint8_t>(tail.begin(), tail.begin() + 3 + hash_bytes_left);
  };
  std::vector<uint8_t> longer = tail;
  longer.push_back(0);
  const struct {
    const char* name;
    std::optional<std::vector<uint8_t>> row;
    bool names;
  } cases[] = {
      {"whole", tail, true},
      {"most bits flipped that still name it", flipped(SigchainStorage::kMaxFlippedTailBits), true},
      {"one bit more", flipped(SigchainStorage::kMaxFlippedTailBits + 1), false},
      {"cut to half the hash", cut(16), true},
      {"cut shorter", cut(15), false},
      {"the schema byte alone", std::vector<uint8_t>{1}, false},
      {"empty", std::vector<uint8_t>{}, false},
      {"a byte longer", longer, false},
      {"another tail", WithByte(1, Wire(Hash('\x0d'))), false},
      {"absent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.row) {
      PutRow("kv_store_permanent", "tail_-3-x", *c.row);
    } else {
      localstorage::SQLiteKVStore(&user_.gctx, "kv_store_permanent").Delete(ctx(), "tail_-3-x");
    }
    const std::optional<raradiver::v1::LinkHash> named =
        storage_->TailRecordNames(ctx(), ChainType::ACCOUNT, "x", {Hash('\x0b'), Hash('\x0c')});
    EXPECT_EQ(named ? std::optional<std::string>(named->hash()) : std::nullopt,
              c.names ? std::optional<std::string>(Hash('\x0c').hash()) : std::nullopt);
  }
}

TEST_F(SigchainStorageTest, EmptyValuesAndBarePayloads) {
  PutRow("kv_store_cache", "us_u1", {});
  user_sigchain::State out(SampleUserChain());
  EXPECT_FALSE(storage_->FetchUser(ctx(), UserID("u1"), &out));
  EXPECT_THAT(Logged("stripVersion"),
              ElementsAre("user: u1 has an empty cached value, cannot check version"));
  EXPECT_EQ(Row("kv_store_cache", "us_u1"), std::vector<uint8_t>{});
  // An empty record holds nothing to keep: the next store just replaces it.
  storage_->StoreUser(ctx(), UserID("u1"), out);
  EXPECT_EQ(Row("kv_store_cache", "us_u1.unreadable"), std::nullopt);

  // The schema byte alone is an empty payload, which is a valid value.
  PutRow("kv_store_cache", "us_u2", {7});
  ASSERT_TRUE(storage_->FetchUser(ctx(), UserID("u2"), &out));
  EXPECT_EQ(out.GetState().ByteSizeLong(), 0u);
  PutRow("kv_store_cache", "gremail_a@b", {1});
  GroupID group("kept");
  ASSERT_TRUE(storage_->FetchGroupForEmail(ctx(), "a@b", &group));
  EXPECT_EQ(group, GroupID(""));
}

TEST_F(SigchainStorageTest, TailsNeedAnIdentifierAndAChainTypeThatFits) {
  raradiver::v1::LinkHash tail;
  EXPECT_THAT([&] { storage_->StoreTail(ctx(), ChainType::USER, "", Hash('\x01')); },
              ThrowsInternalError<ClientException>(
                  1, 152, "StoreTail: trying to StoreTail with empty iden"));
  EXPECT_THAT([&] { storage_->FetchTail(ctx(), ChainType::USER, "", &tail); },
              ThrowsInternalError<ClientException>(
                  1, 152, "FetchTail: trying to FetchTail with empty iden"));
  EXPECT_EQ(Row("kv_store_permanent", "tail_-1-"), std::nullopt);

  const auto too_wide = static_cast<ChainType>(int64_t{1} << 40);
  EXPECT_THROW(storage_->StoreTail(ctx(), too_wide, "x", Hash('\x01')), gsl::narrowing_error);
  // Numbers without a name still make a key, and the log names them so.
  const auto unnamed = static_cast<ChainType>(-2);
  PutRow("kv_store_permanent", "tail_--2-x", {9});
  EXPECT_THAT(
      [&] { storage_->FetchTail(ctx(), unnamed, "x", &tail); },
      ThrowsInternalError<ClientException>(
          1, 120, "FetchTail: unreadable tail for chain: <Invalid ChainType value: -2> iden: x"));
  EXPECT_THAT(Logged("stripVersion"),
              ElementsAre(HasSubstr("tail for chain: <Invalid ChainType value: -2> iden: x")));
}

}  // namespace
}  // namespace jexobase
