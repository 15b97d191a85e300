// A key server that denies a chain this device verified: an empty chain, its
// error for an unknown user, a chain cut short or forked from a new root.
// Whatever the load (a reload after a refused answer, a batch, the own user
// from scratch), the answer is refused as the rollback it is, and the user
// verified before stays what the loader answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <gsl/util>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "core/ordered_mutex.h"
#include "runtime/db/conn.h"
#include "runtime/db_test_support.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/reloading_user_loader.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/user.h"
#include "support/device_process.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/locked_database_file.h"
#include "support/logged_messages.h"
#include "support/long_run_rounds.h"
#include "support/manual_clock.h"
#include "support/sql_statement_count.h"
#include "support/stepped_busy_clock.h"
#include "support/stored_inbox_record.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::DeviceProcess;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::TempDir;
using NoChain = FakeKeyServer::NoChain;

const std::string kUid = "alice";

// What a load ended with: its user, or the text of its refusal.
struct Outcome {
  std::shared_ptr<const User> user;
  std::string refusal;
};

template <typename Load>
Outcome Attempt(Load load) {
  try {
    return {load(), ""};
  } catch (...) {
    return {nullptr, ExceptionToErrorDesc("load", std::current_exception()).printf()};
  }
}

class StoredTailFloorTest : public ::testing::TestWithParam<NoChain> {
 protected:
  StoredTailFloorTest() {
    store_.SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true});
    // Alice's chain at seqno 2: the laptop's root and the phone's add.
    laptop_.PostRoot(store_, "laptop");
    phone_.LoadOwn()->PostDeviceAdd(phone_.ctx(), {"phone", DeviceType::PHONE}, {});
  }
  ~StoredTailFloorTest() override { server_.DenyChain(kUid, std::nullopt); }

  std::string RollbackOfTail() const {
    return "check_and_store_tail: Stored tail: " +
           hexEncodeUnchecked(store_.Chain(ChainType::USER, kUid).back().link_hash) +
           " not found on current chain: USER";
  }
  // The user the loader's cache entry holds: what a refused load left.
  static uint64_t KeptSeqno(testing::TestableUserLoader& loader, DeviceProcess& device) {
    const auto task =
        loader.getUserTask(device.ctx(), LoadUserArg(UserID(kUid)).SetNoNetwork(true));
    return task->GetUser() ? task->GetUser()->GetSeqno() : 0;
  }
  void ExpectRollback(const Outcome& outcome) const {
    EXPECT_EQ(outcome.user, nullptr);
    EXPECT_THAT(outcome.refusal, HasSubstr(RollbackOfTail()));
  }
  // Bob's reloading loader, over a cache the test reads through `inner_`.
  ReloadingUserLoader& BobsReloadingLoader() {
    auto owned = std::make_unique<testing::TestableUserLoader>(&bob_.user().gctx);
    inner_ = owned.get();
    return reloading_.emplace(&bob_.user().gctx, std::move(owned));
  }
  // One more device of alice's: her chain one link longer.
  void GrowAlicesChain() {
    device_dirs_.push_back(std::make_unique<TempDir>());
    DeviceProcess tablet{
        server_, testing::MakeDeviceIdentity(kUid, next_device_++, device_dirs_.back()->str())};
    tablet.LoadOwn()->PostDeviceAdd(tablet.ctx(), {"tablet", DeviceType::PHONE}, {});
  }
  // Bob's database file, write-locked by another process while `locked`
  // holds it.
  void WriteLockBobsFile(std::optional<testing::LockedDatabaseFile>& locked) {
    const std::string file = BobsFile();
    ASSERT_FALSE(file.empty());
    locked.emplace(file, bob_identity_.key, testing::LockedDatabaseFile::Hold::kWriteLock);
  }
  std::string BobsFile() const {
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(bob_dir_.str())) {
      if (entry.path().extension() == ".db") file = entry.path().string();
    }
    return file;
  }
  // An answer the client cannot parse, before the next fetch.
  void TamperNextFetch(const std::string& path) {
    server_.FailNextRequests(path, testing::FakeHTTPAnswer::Status(200, std::string(1, '\0')), 1);
  }

  FakeKeyServer server_;
  testing::FakeChainStorage& store_ = server_.StoreChains();
  TempDir laptop_dir_, phone_dir_, bob_dir_;
  const testing::DeviceIdentity laptop_identity_ =
      testing::MakeDeviceIdentity(kUid, '\x01', laptop_dir_.str());
  DeviceProcess laptop_{server_, laptop_identity_};
  DeviceProcess phone_{server_, testing::MakeDeviceIdentity(kUid, '\x02', phone_dir_.str())};
  const testing::DeviceIdentity bob_identity_ =
      testing::MakeDeviceIdentity("bob", '\x03', bob_dir_.str());
  DeviceProcess bob_{server_, bob_identity_};
  testing::TestableUserLoader* inner_ = nullptr;
  std::optional<ReloadingUserLoader> reloading_;
  std::vector<std::unique_ptr<TempDir>> device_dirs_;
  char next_device_ = 0x10;
};

TEST_P(StoredTailFloorTest, AReloadAfterARefusedAnswerIsRefusedAndKeepsTheUser) {
  ReloadingUserLoader& loader = BobsReloadingLoader();
  testing::TestableUserLoader& inner = *inner_;
  const LoadUserArg latest = LoadUserArg(UserID(kUid)).SetForceLatest();
  ASSERT_EQ(loader.LoadUser(bob_.ctx(), latest)->GetSeqno(), 2u);

  server_.DenyChain(kUid, GetParam());
  TamperNextFetch("sigchain");
  ExpectRollback(Attempt([&] { return loader.LoadUser(bob_.ctx(), latest); }));
  EXPECT_EQ(KeptSeqno(inner, bob_), 2u);
  // And again from the disk, in a loader that starts empty.
  testing::TestableUserLoader fresh(&bob_.user().gctx);
  ExpectRollback(Attempt(
      [&] { return fresh.LoadUser(bob_.ctx(), LoadUserArg(latest).SetFromScratch(true)); }));
}

TEST_P(StoredTailFloorTest, ABatchRefusesTheDenialAndKeepsTheUser) {
  ReloadingUserLoader& loader = BobsReloadingLoader();
  testing::TestableUserLoader& inner = *inner_;
  const LoadUserArg latest = LoadUserArg(UserID(kUid)).SetForceLatest();
  ASSERT_EQ(loader.LoadUser(bob_.ctx(), latest)->GetSeqno(), 2u);

  server_.DenyChain(kUid, GetParam());
  for (const LoadUserArg& arg : {latest, LoadUserArg(latest).SetFromScratch(true)}) {
    SCOPED_TRACE(arg.FromScratch() ? "from scratch" : "on top of the user");
    const auto results = loader.LoadUserBatch(bob_.ctx(), {{UserID(kUid), arg}});
    const auto& result = results.at(UserID(kUid));
    if (result.is_result()) {
      // On top of the user held, what the server leaves out is no news.
      EXPECT_FALSE(arg.FromScratch());
      EXPECT_EQ(result.get_result()->GetSeqno(), 2u);
    } else {
      EXPECT_THAT(result.get_error().printf(), HasSubstr(RollbackOfTail()));
    }
    EXPECT_EQ(KeptSeqno(inner, bob_), 2u);
  }
}

TEST_P(StoredTailFloorTest, TheOwnUserFromScratchIsRefusedAndKept) {
  ASSERT_EQ(laptop_.LoadOwn()->GetSeqno(), 2u);
  server_.DenyChain(kUid, GetParam());
  ExpectRollback(Attempt([&] {
    return laptop_.LoadOwn(LoadUserArg(UserID(kUid)).SetForceLatest().SetFromScratch(true));
  }));
  EXPECT_EQ(KeptSeqno(laptop_.loader(), laptop_), 2u);
  EXPECT_EQ(laptop_.logouts(), 0);
}

// An own user whose inbox saw another seqno than the user kept on disk is
// loaded again from scratch after a restart: the denial is refused all the
// same.
TEST_P(StoredTailFloorTest, TheOwnUserWithItsInboxOutOfStepIsRefusedAndKept) {
  ASSERT_EQ(laptop_.LoadOwn()->GetSeqno(), 2u);
  client::SigchainInbox inbox = laptop_.inbox().GetInbox(laptop_.ctx());
  inbox.mutable_max_seqno_seen()->set_seqno(1);
  testing::WriteInboxRecord(&laptop_.user().gctx, laptop_.ctx(), inbox.SerializeAsString());
  DeviceProcess restarted{server_, laptop_identity_};

  server_.DenyChain(kUid, GetParam());
  ExpectRollback(Attempt([&] { return restarted.LoadOwn(); }));
  EXPECT_THAT(
      testing::LoggedMessages(restarted.user().logger, "UserLoader", "preprocessLoadRequest"),
      ::testing::Contains(HasSubstr("sigchain inbox out of sync! inbox seqno:1")));
  EXPECT_EQ(KeptSeqno(restarted.loader(), restarted), 2u);
  EXPECT_EQ(restarted.logouts(), 0);
}

// Rounds of a denial refused after a tampered answer, then the genuine chain
// again: what the loader holds (loads pending or outstanding), the rows of
// Bob's file, the open descriptors and the threads stay as the first round
// left them.
TEST_P(StoredTailFloorTest, RoundsOfRefusedReloadsLeaveWhatTheFirstRoundLeft) {
  ReloadingUserLoader& loader = BobsReloadingLoader();
  testing::TestableUserLoader& inner = *inner_;
  const LoadUserArg latest = LoadUserArg(UserID(kUid)).SetForceLatest();
  ASSERT_EQ(loader.LoadUser(bob_.ctx(), latest)->GetSeqno(), 2u);
  const auto round = [&](size_t) {
    server_.DenyChain(kUid, GetParam());
    TamperNextFetch("sigchain");
    ExpectRollback(Attempt([&] { return loader.LoadUser(bob_.ctx(), latest); }));
    server_.DenyChain(kUid, std::nullopt);
    const Outcome genuine = Attempt([&] { return loader.LoadUser(bob_.ctx(), latest); });
    EXPECT_EQ(genuine.refusal, "");
    EXPECT_EQ(KeptSeqno(inner, bob_), 2u);
  };
  const auto rows = [&] {
    GlobalContext* gctx = &bob_.user().gctx;
    return localstorage::Permanent(gctx).KeysWithPrefix(bob_.ctx(), "").size() +
           localstorage::Cache(gctx).KeysWithPrefix(bob_.ctx(), "").size();
  };
  round(0);
  const size_t stored = rows();
  const size_t descriptors = testing::OpenDescriptorCount();
  const size_t threads = testing::ThreadCount();
  testing::RunNThen4NRounds(3, round, [&](size_t) {
    EXPECT_EQ(inner.PendingCount(), 0u);
    EXPECT_EQ(inner.OutstandingCount(), 0u);
    EXPECT_EQ(rows(), stored);
    EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
    EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
  });
}

// A stored tail that cannot be read (the file held by another process) is
// no missing tail: the load refuses until the file reads again.
TEST_F(StoredTailFloorTest, AnUnreadableStoredTailRefusesUntilItReads) {
  testing::TestableUserLoader& loader = bob_.loader();
  const LoadUserArg latest = LoadUserArg(UserID(kUid)).SetForceLatest();
  ASSERT_EQ(loader.LoadUser(bob_.ctx(), latest)->GetSeqno(), 2u);
  std::string file;
  for (const auto& entry : std::filesystem::directory_iterator(bob_dir_.str())) {
    if (entry.path().extension() == ".db") file = entry.path().string();
  }
  ASSERT_FALSE(file.empty());
  {
    const testing::LockedDatabaseFile locked(file, bob_identity_.key);
    const Outcome refused = Attempt([&] { return loader.LoadUser(bob_.ctx(), latest); });
    EXPECT_EQ(refused.user, nullptr);
    EXPECT_THAT(refused.refusal, HasSubstr("Stored tail unknown for chain: USER"));
  }
  EXPECT_EQ(loader.LoadUser(bob_.ctx(), latest)->GetSeqno(), 2u);
}

// One user's database held by another process stalls a load of it, which
// waits out the busy time-out while it checks a stored tail (a loader that
// holds the user) or reads the stored user (a loader that starts empty). A
// load of another user in another database (the laptop's own file) has
// nothing to wait for: its tails and records are in a file nobody holds.
// Told apart without timing: a thread about to wait for a lock another
// holds says so.
TEST_F(StoredTailFloorTest, ALockedDatabaseStallsNoLoadOfAnotherDatabase) {
  const LoadUserArg latest = LoadUserArg(UserID(kUid)).SetForceLatest();
  ASSERT_EQ(bob_.loader().LoadUser(bob_.ctx(), latest)->GetSeqno(), 2u);
  ASSERT_EQ(laptop_.LoadOwn()->GetSeqno(), 2u);
  std::string file;
  for (const auto& entry : std::filesystem::directory_iterator(bob_dir_.str())) {
    if (entry.path().extension() == ".db") file = entry.path().string();
  }
  ASSERT_FALSE(file.empty());

  struct Case {
    const char* name;
    // The table the stalled load reads while it holds what it holds.
    const char* table;
    bool cold_loaders;
    const char* refusal;
  };
  const Case cases[] = {
      {"checking the stored tail", "kv_store_permanent", false,
       "Stored tail unknown for chain: USER"},
      {"reading the stored user", "kv_store_cache", true, "database is locked"},
  };
  const std::shared_ptr<db::Conn> bobs_conn = bob_.user().gctx.GetDBConn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::TestableUserLoader> bobs_cold, laptops_cold;
    if (c.cold_loaders) {
      bobs_cold.emplace(&bob_.user().gctx);
      laptops_cold.emplace(&laptop_.user().gctx);
    }
    testing::TestableUserLoader& bobs = c.cold_loaders ? *bobs_cold : bob_.loader();
    testing::TestableUserLoader& laptops = c.cold_loaders ? *laptops_cold : laptop_.loader();

    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    std::vector<LockRank> waited;
    const std::thread::id main_thread = std::this_thread::get_id();
    SetOrderedMutexWaitHookForTests([&](LockRank rank) {
      if (std::this_thread::get_id() != main_thread) return;
      const std::lock_guard<std::mutex> lock(mutex);
      waited.push_back(rank);
    });
    const auto unhook = gsl::finally([&] {
      bobs_conn->TraceStatements(nullptr);
      SetOrderedMutexWaitHookForTests(nullptr);
    });
    bobs_conn->TraceStatements([&](const char* sql) {
      if (sql == nullptr || std::strstr(sql, c.table) == nullptr) return;
      const std::lock_guard<std::mutex> lock(mutex);
      reading = true;
      changed.notify_all();
    });
    {
      const testing::LockedDatabaseFile locked(file, bob_identity_.key);
      auto stalled = std::async(std::launch::async, [&] {
        return Attempt([&] { return bobs.LoadUser(bob_.ctx(), latest); });
      });
      {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return reading; }));
      }
      EXPECT_EQ(laptops.LoadUser(laptop_.ctx(), latest)->GetSeqno(), 2u);
      ASSERT_EQ(stalled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      EXPECT_THAT(stalled.get().refusal, HasSubstr(c.refusal));
    }
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_THAT(waited, ::testing::IsEmpty());
  }
}

// Another process write-locks bob's database while bob's load of alice
// commits: the commit waits for the file holding none of the locks other
// loads take, so the checks of a load of alice and the "no chain" verdict of
// a load of another user go on meanwhile, and the commit ends once the file
// is free. Told apart without timing: the others run while the commit is
// inside one step of its wait.
TEST_F(StoredTailFloorTest, ACommitWaitingForAWriteLockedFileStallsNoLoad) {
  const LoadUserArg latest = LoadUserArg(UserID(kUid)).SetForceLatest();
  const std::shared_ptr<const User> verified = bob_.loader().LoadUser(bob_.ctx(), latest);
  ASSERT_EQ(verified->GetSeqno(), 2u);
  const std::string file = BobsFile();
  ASSERT_FALSE(file.empty());
  const SigchainStorage storage(&bob_.user().gctx);

  std::atomic<bool> first_wait{true};
  std::future<void> others;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::future_status> others_ended;
  db::SetBusyWaitHookForTests([&] {
    if (!first_wait.exchange(false)) return;
    others = std::async(std::launch::async, [&] {
      EXPECT_TRUE(has_stored_floor(bob_.ctx(), storage, ChainType::USER, kUid, UserID(kUid)));
      refuse_no_chain_over_stored_tail(bob_.ctx(), storage, UserID("carol"));
    });
    const std::future_status status = others.wait_for(std::chrono::seconds(30));
    const std::lock_guard<std::mutex> lock(mutex);
    others_ended = status;
    changed.notify_all();
  });
  const auto unhook = gsl::finally([] { db::SetBusyWaitHookForTests(nullptr); });
  std::optional<testing::LockedDatabaseFile> locked(std::in_place, file, bob_identity_.key,
                                                    testing::LockedDatabaseFile::Hold::kWriteLock);
  auto commit = std::async(std::launch::async, [&] {
    return Attempt([&] { return bob_.loader().LoadUser(bob_.ctx(), latest); });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return others_ended.has_value(); }));
    EXPECT_EQ(*others_ended, std::future_status::ready) << "a load waited behind the commit";
  }
  locked.reset();
  ASSERT_EQ(commit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Outcome committed = commit.get();
  EXPECT_EQ(committed.refusal, "");
  EXPECT_EQ(committed.user ? committed.user->GetSeqno() : 0u, 2u);
}

// Alice's chain grows while Bob's file is write-locked by another process,
// and Bob's load of her waits in its commit. Inside that wait the other
// process lets go, and a second load of alice on Bob's device (another
// loader over the same file) commits first. Where it verified the same
// chain, the waiting load ends with it: its caller gets alice, from scratch
// or on top of the user held. Where it verified a link more, the waiting
// commit never writes over the newer record: from scratch it is refused, and
// on top of the user the reloading loader loads her again. Either way the
// file keeps the newest. The same chain verified a second later is the same
// record, whenever each load cached it.
TEST_F(StoredTailFloorTest, ACommitOvertakenWhileItWaitedByAnotherLoadOfTheUserEndsWithIt) {
  struct Row {
    const char* name;
    bool from_scratch;
    // The overtaking load verified a link the waiting one did not.
    bool one_link_more;
    // It verified a second after the waiting one.
    bool a_second_later;
  };
  testing::ManualClock clock(testing::ManualClock::kRunsWithTheSystem);
  IClock* const previous = bob_.user().gctx.GetClock();
  bob_.user().gctx.setClock(&clock);
  const auto restore = gsl::finally([&] { bob_.user().gctx.setClock(previous); });
  const LoadUserArg latest = LoadUserArg(UserID(kUid)).SetForceLatest();
  for (const Row& row : {Row{"TheSameChainOnTopOfTheUser", false, false, false},
                         Row{"TheSameChainFromScratch", true, false, false},
                         Row{"TheSameChainASecondLaterOnTopOfTheUser", false, false, true},
                         Row{"TheSameChainASecondLaterFromScratch", true, false, true},
                         Row{"ALinkMoreOnTopOfTheUser", false, true, false},
                         Row{"ALinkMoreFromScratch", true, true, false}}) {
    SCOPED_TRACE(row.name);
    const LoadUserArg arg = LoadUserArg(latest).SetFromScratch(row.from_scratch);
    ReloadingUserLoader& loader = BobsReloadingLoader();
    const std::uint64_t before = loader.LoadUser(bob_.ctx(), latest)->GetSeqno();
    GrowAlicesChain();
    std::optional<testing::LockedDatabaseFile> locked;
    ASSERT_NO_FATAL_FAILURE(WriteLockBobsFile(locked));
    std::atomic<bool> first_wait{true};
    Outcome overtaking;
    db::SetBusyWaitHookForTests([&] {
      if (!first_wait.exchange(false)) return;
      locked.reset();
      if (row.one_link_more) GrowAlicesChain();
      if (row.a_second_later) clock.Advance(std::chrono::seconds(1));
      testing::TestableUserLoader other(&bob_.user().gctx);
      overtaking = Attempt([&] { return other.LoadUser(bob_.ctx(), latest); });
    });
    const auto unhook = gsl::finally([] { db::SetBusyWaitHookForTests(nullptr); });
    const Outcome waited = Attempt([&] { return loader.LoadUser(bob_.ctx(), arg); });
    ASSERT_FALSE(first_wait) << "the commit never waited";
    const std::uint64_t newest = before + (row.one_link_more ? 2 : 1);
    ASSERT_EQ(overtaking.refusal, "");
    EXPECT_EQ(overtaking.user->GetSeqno(), newest);
    if (row.one_link_more && row.from_scratch) {
      EXPECT_THAT(waited.refusal, HasSubstr("the user's record changed while the commit waited"));
    } else {
      EXPECT_EQ(waited.refusal, "");
      EXPECT_EQ(waited.user ? waited.user->GetSeqno() : 0u, newest);
    }
    testing::TestableUserLoader fresh(&bob_.user().gctx);
    EXPECT_EQ(fresh.LoadUser(bob_.ctx(), LoadUserArg(UserID(kUid)).SetNoNetwork(true))->GetSeqno(),
              newest);
  }
}

// Alice's chain grows while Bob's file is write-locked by another process,
// and Bob's load of her waits in its commit. At the commit's first wait step
// the other process takes the file wholly, so that the commit's read of the
// record again, before it goes on, waits too. The commit's waits, its steps
// and that read's, last one busy time-out in all: then it is refused as
// locked, saying so, and nothing of it is stored.
TEST_F(StoredTailFloorTest, ACommitWaitsOneBusyTimeOutInAllWhicheverOfItsWaitsItIsSpentIn) {
  const LoadUserArg latest = LoadUserArg(UserID(kUid)).SetForceLatest();
  ASSERT_EQ(bob_.loader().LoadUser(bob_.ctx(), latest)->GetSeqno(), 2u);
  GrowAlicesChain();
  std::optional<testing::LockedDatabaseFile> locked;
  ASSERT_NO_FATAL_FAILURE(WriteLockBobsFile(locked));
  const std::string file = BobsFile();
  const testing::SteppedBusyClock clock([&](int sleeps) {
    if (sleeps != 1) return;
    locked.reset();
    locked.emplace(file, bob_identity_.key, testing::LockedDatabaseFile::Hold::kExclusiveLock);
  });
  const Outcome waited = Attempt([&] { return bob_.loader().LoadUser(bob_.ctx(), latest); });
  EXPECT_EQ(clock.Sleeps(), testing::SteppedBusyClock::kTimeOutSleeps);
  EXPECT_THAT(waited.refusal, HasSubstr("the database stayed locked by another connection"));
  locked.reset();
  testing::TestableUserLoader fresh(&bob_.user().gctx);
  EXPECT_EQ(fresh.LoadUser(bob_.ctx(), LoadUserArg(UserID(kUid)).SetNoNetwork(true))->GetSeqno(),
            2u);
}

// Round after round alice's chain grows while Bob's file is write-locked
// by another process, which lets go inside the commit's first wait step:
// each load commits once the file is free. After N rounds and 4N more,
// each round's load costs the statements the first did, and the open
// descriptors and threads are where the first round left them.
TEST_F(StoredTailFloorTest, RoundsOfCommitsThatWaitedForTheFileLeaveWhatTheFirstLeft) {
  const LoadUserArg latest = LoadUserArg(UserID(kUid)).SetForceLatest();
  ASSERT_EQ(bob_.loader().LoadUser(bob_.ctx(), latest)->GetSeqno(), 2u);
  std::optional<testing::LockedDatabaseFile> locked;
  std::atomic<std::size_t> waits{0};
  db::SetBusyWaitHookForTests([&] {
    if (waits++ == 0) locked.reset();
  });
  const auto unhook = gsl::finally([] { db::SetBusyWaitHookForTests(nullptr); });
  const auto round = [&](std::size_t r) -> std::vector<std::string> {
    GrowAlicesChain();
    WriteLockBobsFile(locked);
    if (!locked) return {};
    waits = 0;
    const testing::SqlStatementCount count(bob_.user().gctx);
    const Outcome outcome = Attempt([&] { return bob_.loader().LoadUser(bob_.ctx(), latest); });
    EXPECT_EQ(outcome.refusal, "") << "round " << r;
    EXPECT_EQ(outcome.user ? outcome.user->GetSeqno() : 0u, 3 + r) << "round " << r;
    EXPECT_EQ(waits, 1u) << "round " << r << ": the commit did not wait once";
    return count.Statements();
  };
  const std::vector<std::string> first = round(0);
  const std::size_t descriptors = testing::OpenDescriptorCount();
  const std::size_t threads = testing::ThreadCount();
  testing::RunNThen4NRounds(
      3, [&](std::size_t r) { EXPECT_EQ(round(r), first) << "round " << r; },
      [&](std::size_t) {
        EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
        EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
      });
}

INSTANTIATE_TEST_SUITE_P(Denials, StoredTailFloorTest,
                         ::testing::Values(NoChain::kEmpty, NoChain::kNoSigchainError,
                                           NoChain::kShorter, NoChain::kFork),
                         [](const ::testing::TestParamInfo<NoChain>& info) {
                           switch (info.param) {
                             case NoChain::kEmpty:
                               return std::string("Empty");
                             case NoChain::kNoSigchainError:
                               return std::string("NoSigchainError");
                             case NoChain::kShorter:
                               return std::string("Shorter");
                             case NoChain::kFork:
                               return std::string("Fork");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace jexobase
