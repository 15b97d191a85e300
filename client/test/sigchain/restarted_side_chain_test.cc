// A key server that restarts a user's side chain from a new root over the
// tail this device stored: every load refuses it as a rollback until the
// host acknowledges that stored tail and that root for that user and that
// chain. Then the next load takes the chain restarted from that root, whose
// tail becomes the floor; nothing else gets through.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/chain_type.h"
#include "core/exception_to_error_desc.h"
#include "core/held_reports.h"
#include "core/hex.h"
#include "runtime/acknowledged_restarts.h"
#include "runtime/db/database_file_removal.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/stored_user_chain_state.h"
#include "sigchain/user.h"
#include "support/account_member.h"
#include "support/acknowledgement_offers.h"
#include "support/device_process.h"
#include "support/failing_writes_vfs.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/forged_side_chains.h"
#include "support/kv_row_write_refusal.h"
#include "support/locked_database_file.h"
#include "support/long_run_rounds.h"
#include "support/no_tail_records.h"
#include "support/stepped_busy_clock.h"
#include "support/test_user_context.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using ::testing::AllOf;
using testing::DeviceProcess;
using testing::FakeKeyServer;
using testing::ForgedSideChains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

const std::string kUid = "alice";
const std::string kEmail = ForgedSideChains::kEmail;

// Alice, rooted from her laptop with her e-mail chain, as Bob's device
// verified her; then the key server restarts her e-mail chain.
class RestartedSideChainTest : public ::testing::Test {
 protected:
  RestartedSideChainTest() {
    laptop_.PostRoot(store_, "laptop");
    EXPECT_EQ(LoadAlice().refusal, "");
    verified_tail_ = StoredTail(ChainType::EMAIL, kEmail);
    store_.PutChain(ChainType::EMAIL, kEmail, testing::ForgeEmailChain(kEmail, kUid, 1));
  }

  struct Outcome {
    std::shared_ptr<const User> user;
    std::string refusal;
  };
  // How Bob's device loads alice.
  enum class Load {
    // From scratch, as after a restart of his process.
    kFromScratch,
    // Over the record his device verified of her, the chain in hand read
    // from it first.
    kOverTheRecord,
    // In a batch, from scratch.
    kInABatch,
  };
  Outcome LoadAlice(Load load = Load::kFromScratch) {
    try {
      testing::TestableUserLoader fresh(&bob_.user().gctx);
      const LoadUserArg arg =
          testing::AllChains(kUid).SetForceLatest().SetFromScratch(load != Load::kOverTheRecord);
      if (load != Load::kInABatch) return {fresh.LoadUser(bob_.ctx(), arg), ""};
      const auto results = fresh.LoadUserBatch(bob_.ctx(), {{UserID(kUid), arg}});
      const auto& result = results.at(UserID(kUid));
      if (!result.is_result()) return {nullptr, result.get_error().printf()};
      return {result.get_result(), ""};
    } catch (...) {
      return {nullptr, ExceptionToErrorDesc("load", std::current_exception()).printf()};
    }
  }
  // Bob's host acknowledges; the refusal's text, or "" when it took.
  std::string Acknowledge(const std::string& owner, const std::string& chain,
                          const std::string& tail, const std::string& root) {
    try {
      acknowledge_restarted_chain(bob_.user().gctx, UserID(owner), chain, tail, root);
      return "";
    } catch (...) {
      return ExceptionToErrorDesc("acknowledge", std::current_exception()).printf();
    }
  }
  std::string StoredTail(ChainType type, const std::string& iden) {
    raradiver::v1::LinkHash hash;
    return storage().FetchTail(bob_.ctx(), type, iden, &hash) ? hexEncodeUnchecked(hash.hash())
                                                              : "";
  }
  std::string ServedTail(ChainType type, const std::string& iden) const {
    return hexEncodeUnchecked(store_.Chain(type, iden).back().link_hash);
  }
  // The root of her e-mail chain the key server serves.
  std::string ServedRoot() const {
    return hexEncodeUnchecked(store_.Chain(ChainType::EMAIL, kEmail).front().link_hash);
  }
  SigchainStorage& storage() {
    if (!storage_) storage_.emplace(&bob_.user().gctx);
    return *storage_;
  }
  std::string RollbackOfTheEmailChain() const {
    return "check_and_store_tail: Stored tail: " + verified_tail_ +
           " not found on current chain: EMAIL; if the key server restarted the chain from this "
           "new root, acknowledge this stored tail for its user " +
           testing::AcknowledgementOffered(kUid, "EMAIL", verified_tail_, ServedRoot());
  }

  // Her e-mail tail record replaced by one that names no link, `lost`; the
  // tail it held.
  std::string LoseTheEmailTailRecord(const testing::NoTailRecord& lost) {
    const std::string verified = StoredTail(ChainType::EMAIL, kEmail);
    std::vector<uint8_t> record;
    EXPECT_TRUE(localstorage::Cache{&bob_.user().gctx}.Get(bob_.ctx(),
                                                           StoredUserChainStateKey(kUid), &record));
    localstorage::Permanent{&bob_.user().gctx}.Set(
        bob_.ctx(), testing::TailRecordKey(ChainType::EMAIL, kEmail), lost.make(record));
    return verified;
  }
  // Her e-mail chain restarted from the new root `root` over the tail
  // `verified`: refused, offering that tail and root; acknowledged, taken.
  void TakeTheRestartOffered(const std::string& verified, std::uint8_t root) {
    store_.PutChain(ChainType::EMAIL, kEmail, testing::ForgeEmailChain(kEmail, kUid, root));
    const std::string refusal = LoadAlice().refusal;
    EXPECT_THAT(refusal,
                HasSubstr(testing::AcknowledgementOffered(kUid, "EMAIL", verified, ServedRoot())));
    ASSERT_EQ(Acknowledge(kUid, "EMAIL", verified, ServedRoot()), "") << refusal;
    const Outcome taken = LoadAlice();
    EXPECT_NE(taken.user, nullptr) << taken.refusal;
    EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), ServedTail(ChainType::EMAIL, kEmail));
  }

  FakeKeyServer server_;
  testing::FakeChainStorage& store_ = server_.StoreChains();
  // Beneath both devices' files from their opening.
  testing::FailingWritesVfs disk_;
  TempDir laptop_dir_, bob_dir_;
  DeviceProcess laptop_{server_, testing::MakeDeviceIdentity(kUid, '\x01', laptop_dir_.str())};
  const testing::DeviceIdentity bob_identity_ =
      testing::MakeDeviceIdentity("bob", '\x03', bob_dir_.str());
  DeviceProcess bob_{server_, bob_identity_};
  std::optional<SigchainStorage> storage_;
  std::string verified_tail_;
};

TEST_F(RestartedSideChainTest, TheRefusalNamesTheChainAndHowToAcknowledgeAndHoldsWithoutIt) {
  ASSERT_FALSE(verified_tail_.empty());
  for (int load = 0; load < 2; ++load) {
    const Outcome refused = LoadAlice();
    EXPECT_EQ(refused.user, nullptr);
    EXPECT_THAT(refused.refusal, HasSubstr(RollbackOfTheEmailChain()));
  }
  EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), verified_tail_);
}

// Alice loaded alone or in a batch beside another user: the host reads from
// the refusal which user, chain and tail to acknowledge.
TEST_F(RestartedSideChainTest, EachLoadKindsRefusalNamesTheUserToAcknowledge) {
  const struct {
    const char* name;
    std::function<std::string()> load;
  } kinds[] = {
      {"Single", [&] { return LoadAlice().refusal; }},
      {"Batch",
       [&] {
         testing::TestableUserLoader fresh(&bob_.user().gctx);
         const auto results = fresh.LoadUserBatch(
             bob_.ctx(),
             {{UserID(kUid), testing::AllChains(kUid).SetForceLatest().SetFromScratch(true)},
              {UserID("bob"), testing::AllChains("bob")}});
         const auto& alice = results.at(UserID(kUid));
         return alice.is_result() ? std::string() : alice.get_error().printf();
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    EXPECT_THAT(kind.load(), HasSubstr(RollbackOfTheEmailChain()));
  }
}

TEST_F(RestartedSideChainTest, AfterTheAcknowledgementTheRestartedChainLoadsAndIsTheNewFloor) {
  EXPECT_EQ(Acknowledge(kUid, "EMAIL", verified_tail_, ServedRoot()), "");
  const Outcome taken = LoadAlice();
  ASSERT_NE(taken.user, nullptr) << taken.refusal;
  EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), ServedTail(ChainType::EMAIL, kEmail));
  EXPECT_EQ(LoadAlice().refusal, "");

  // The acknowledgement was for that tail alone: the old chain served again,
  // or a second restart, is refused below the new floor.
  for (const std::uint8_t restarts : {0, 2}) {
    store_.PutChain(ChainType::EMAIL, kEmail, testing::ForgeEmailChain(kEmail, kUid, restarts));
    EXPECT_THAT(LoadAlice().refusal,
                HasSubstr("not found on current chain: EMAIL; if the key server restarted"));
  }
}

// The host acknowledges the restart it was shown, whose root the load then
// refuses past its floor (the chain names another user): a refused load
// takes nothing under the acknowledgement, so the genuine restart the host
// acknowledges next over that tail is taken.
TEST_F(RestartedSideChainTest, ARestartTheLoadRefusesTakesNothingUnderTheAcknowledgement) {
  const struct {
    const char* name;
    std::function<void()> serve;
    const char* refusal;
  } cases[] = {
      {"NamingAnotherUser",
       [&] {
         store_.PutChain(ChainType::EMAIL, kEmail, testing::ForgeEmailChain(kEmail, "mallory", 2));
       },
       "check_email_sc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    ASSERT_EQ(Acknowledge(kUid, "EMAIL", verified_tail_, ServedRoot()), "");
    EXPECT_THAT(LoadAlice().refusal, HasSubstr(c.refusal));
    EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), verified_tail_);
  }
  store_.PutChain(ChainType::EMAIL, kEmail, testing::ForgeEmailChain(kEmail, kUid, 1));
  ASSERT_EQ(Acknowledge(kUid, "EMAIL", verified_tail_, ServedRoot()), "");
  EXPECT_EQ(LoadAlice().refusal, "");
  EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), ServedTail(ChainType::EMAIL, kEmail));
}

// A restart the key server served after the acknowledgement, whose load
// then failed, stored nothing anywhere: the floor is still the acknowledged
// tail, so the acknowledgement still stands for the restart from that root
// the key server serves next, whether or not the host acknowledges again. The commit fails
// before it takes the restart (Bob's file write-locked by another process
// through the busy time-out) or after (the write of the restart's tail
// refused, as a full disk would), or its final COMMIT fails once every tail
// is written and rolls them back: at the file's write, the journal's or the
// file's sync, or the journal's deletion, also as the scope ends after a
// refused write of the record.
TEST_F(RestartedSideChainTest, ARestartWhoseLoadFailedTakesNoRootFromTheAcknowledgement) {
  using Step = testing::FailingWritesVfs::Step;
  const auto refusingWrite = [this](const std::string& table, const std::string& key) {
    return [this, table, key](const std::function<void()>& load) {
      const testing::KVRowWriteRefusal refused(bob_.user().gctx, table, key);
      load();
    };
  };
  const auto failingCommit = [this](
                                 int kind, Step step,
                                 std::function<void(const std::function<void()>&)> around =
                                     [](const std::function<void()>& load) { load(); }) {
    return [this, kind, step, around](const std::function<void()>& load) {
      disk_.ArmAtTheNextCommitOf(bob_.user().gctx.GetDBConn(), kind, 1, step);
      around(load);
      EXPECT_EQ(disk_.Refused(), 1) << "the commit was never reached";
      disk_.Disarm();
    };
  };
  const struct {
    const char* name;
    std::function<void(const std::function<void()>& load)> failing;
  } cases[] = {
      {"FileWriteLocked",
       [this](const std::function<void()>& load) {
         const testing::LockedDatabaseFile locked(bob_.database_file(), bob_identity_.key,
                                                  testing::LockedDatabaseFile::Hold::kWriteLock);
         const testing::SteppedBusyClock busy;
         load();
       }},
      {"EmailTailWriteRefused", refusingWrite(localstorage::KVStorePermanent,
                                              testing::TailRecordKey(ChainType::EMAIL, kEmail))},
      {"TheCommitsFileWriteFails", failingCommit(SQLITE_OPEN_MAIN_DB, Step::kWrite)},
      {"TheCommitsJournalSyncFails", failingCommit(SQLITE_OPEN_MAIN_JOURNAL, Step::kSync)},
      {"TheCommitsFileSyncFails", failingCommit(SQLITE_OPEN_MAIN_DB, Step::kSync)},
      {"TheCommitsJournalDeletionFails", failingCommit(SQLITE_OPEN_MAIN_JOURNAL, Step::kDelete)},
      {"RecordWriteRefusedThenTheCommitFails",
       failingCommit(SQLITE_OPEN_MAIN_DB, Step::kWrite,
                     refusingWrite(localstorage::KVStoreCache, StoredUserChainStateKey(kUid)))},
  };
  std::uint8_t restarts = 1;
  for (const auto& c : cases) {
    for (const bool acknowledged_again : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (acknowledged_again ? ", acknowledged again" : ""));
      const std::string floor = StoredTail(ChainType::EMAIL, kEmail);
      store_.PutChain(ChainType::EMAIL, kEmail, testing::ForgeEmailChain(kEmail, kUid, restarts++));
      EXPECT_EQ(Acknowledge(kUid, "EMAIL", floor, ServedRoot()), "");
      c.failing([&] { EXPECT_NE(LoadAlice().refusal, "") << "the failed write went unheard"; });
      ASSERT_EQ(StoredTail(ChainType::EMAIL, kEmail), floor);
      if (acknowledged_again) {
        EXPECT_EQ(Acknowledge(kUid, "EMAIL", floor, ServedRoot()), "");
      }
      const Outcome taken = LoadAlice();
      EXPECT_NE(taken.user, nullptr) << taken.refusal;
      EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), ServedTail(ChainType::EMAIL, kEmail));
    }
  }
}

// Whichever way the device loads her (from scratch, over the record it
// verified, in a batch), the restart is refused as a rollback until the host
// acknowledges it, and then taken as the new floor.
class RestartedSideChainLoadKindTest : public RestartedSideChainTest,
                                       public ::testing::WithParamInterface<int> {};

TEST_P(RestartedSideChainLoadKindTest, EachLoadKindRefusesTheRestartUntilAcknowledgedThenTakesIt) {
  const Load load = static_cast<Load>(GetParam());
  // The key server answers a load over the record with the restarted chain
  // from its root, as one past what the device asked from has nothing else.
  testing::FakeChainStorage::ServeSwitches from_the_root;
  from_the_root.resend_below_low = 100;
  store_.SetServeSwitches(from_the_root);
  const Outcome refused = LoadAlice(load);
  EXPECT_EQ(refused.user, nullptr);
  EXPECT_THAT(refused.refusal, HasSubstr(RollbackOfTheEmailChain()));
  EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), verified_tail_);
  ASSERT_EQ(Acknowledge(kUid, "EMAIL", verified_tail_, ServedRoot()), "");
  const Outcome taken = LoadAlice(load);
  EXPECT_NE(taken.user, nullptr) << taken.refusal;
  EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), ServedTail(ChainType::EMAIL, kEmail));
}

std::string loadKindName(const ::testing::TestParamInfo<int>& info) {
  const char* const names[] = {"FromScratch", "OverTheRecord", "InABatch"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EachKind, RestartedSideChainLoadKindTest, ::testing::Values(0, 1, 2),
                         loadKindName);

// The host acknowledges the stored tail for the root the refusal showed it,
// and the key server then serves another root over that tail: one of its
// own (swapped in after the acknowledgement), or the chain an earlier
// restart left (served again over the tail the restart after it stored).
// Each load kind refuses it, naming its root, and the floor stays; the root
// acknowledged is then taken.
enum class AnotherRoot { kSwappedAfterTheAcknowledgement, kTheChainAnEarlierRestartLeft };

class RestartedSideChainAnotherRootTest : public RestartedSideChainTest,
                                          public ::testing::WithParamInterface<AnotherRoot> {};

TEST_P(RestartedSideChainAnotherRootTest, OnlyTheRootTheHostAcknowledgedIsTaken) {
  std::vector<testing::ForgedLink> acknowledged = testing::ForgeEmailChain(kEmail, kUid, 1);
  std::vector<testing::ForgedLink> another = testing::ForgeEmailChain(kEmail, kUid, 2);
  if (GetParam() == AnotherRoot::kTheChainAnEarlierRestartLeft) {
    ASSERT_EQ(Acknowledge(kUid, "EMAIL", verified_tail_, ServedRoot()), "");
    ASSERT_EQ(LoadAlice().refusal, "");
    acknowledged.swap(another);
    another = testing::ForgeEmailChain(kEmail, kUid);
    store_.PutChain(ChainType::EMAIL, kEmail, acknowledged);
  }
  const std::string floor = StoredTail(ChainType::EMAIL, kEmail);
  const std::optional<testing::OfferedAcknowledgement> offered =
      testing::OfferIn(LoadAlice().refusal);
  ASSERT_NE(offered, std::nullopt);
  EXPECT_EQ(offered->tail, floor);
  EXPECT_EQ(offered->root, ServedRoot());
  ASSERT_EQ(Acknowledge(kUid, "EMAIL", offered->tail, offered->root), "");

  store_.PutChain(ChainType::EMAIL, kEmail, another);
  for (const Load load : {Load::kFromScratch, Load::kInABatch}) {
    SCOPED_TRACE(load == Load::kInABatch ? "InABatch" : "FromScratch");
    EXPECT_THAT(LoadAlice(load).refusal,
                AllOf(HasSubstr("Stored tail: " + floor +
                                " not found on current chain: EMAIL; the restart acknowledged "
                                "over this stored tail is from another root than this chain's"),
                      HasSubstr(testing::AcknowledgementOffered(
                          kUid, "EMAIL", floor, hexEncodeUnchecked(another.front().link_hash)))));
    EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), floor);
  }
  store_.PutChain(ChainType::EMAIL, kEmail, acknowledged);
  const Outcome taken = LoadAlice();
  EXPECT_NE(taken.user, nullptr) << taken.refusal;
  EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), ServedTail(ChainType::EMAIL, kEmail));
}

INSTANTIATE_TEST_SUITE_P(Served, RestartedSideChainAnotherRootTest,
                         ::testing::Values(AnotherRoot::kSwappedAfterTheAcknowledgement,
                                           AnotherRoot::kTheChainAnEarlierRestartLeft),
                         [](const ::testing::TestParamInfo<AnotherRoot>& info) {
                           return std::string(info.param ==
                                                      AnotherRoot::kSwappedAfterTheAcknowledgement
                                                  ? "SwappedAfterTheAcknowledgement"
                                                  : "TheChainAnEarlierRestartLeft");
                         });

// Her e-mail tail record was lost (its bytes name no link) when the key
// server restarts the chain: the verified record still holds the tail the
// device stored, and the restart is refused over it, offering that tail and
// the root in hand; acknowledged, the restart is taken and its tail stored
// over the lost record, whichever bytes it held.
TEST_F(RestartedSideChainTest, ARestartOverALostTailRecordIsOfferedAndTakenOnceAcknowledged) {
  std::uint8_t restarts = 1;
  for (const testing::NoTailRecord& lost : testing::kNoTailRecords) {
    SCOPED_TRACE(lost.name);
    TakeTheRestartOffered(LoseTheEmailTailRecord(lost), restarts++);
  }
}

// Her e-mail tail record was lost (its bytes name no link) and the key
// server serves the chain her verified record holds: no restart, and no
// root an acknowledgement could name, for her record holds this one. The
// load is refused, offering none, having rebuilt the record from the answer;
// that answer loads at the next try, so the host's way back is to load
// again. A restart served then is refused over the rebuilt tail, offering
// it, and taken once acknowledged.
TEST_F(RestartedSideChainTest, ARefusalThatRebuildsALostTailRecordOffersNoRootAndTheNextLoadTakes) {
  std::uint8_t restarts = 0;
  for (const testing::NoTailRecord& lost : testing::kNoTailRecords) {
    SCOPED_TRACE(lost.name);
    const std::string verified = LoseTheEmailTailRecord(lost);
    store_.PutChain(ChainType::EMAIL, kEmail, testing::ForgeEmailChain(kEmail, kUid, restarts));
    EXPECT_THAT(LoadAlice().refusal, AllOf(HasSubstr("Stored tail unknown for chain: EMAIL"),
                                           HasSubstr("rebuilt from this answer"),
                                           Not(HasSubstr("AcknowledgeRestartedChain"))));
    EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), verified);
    EXPECT_EQ(LoadAlice().refusal, "");
    TakeTheRestartOffered(verified, ++restarts);
  }
}

// The key server says it has no e-mail chain at all over the stored tail:
// no restart is in hand, so the refusal names no acknowledgement as a way
// back, before one or after.
TEST_F(RestartedSideChainTest, TheRefusalOfNoChainOffersNoAcknowledgement) {
  for (const bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "Acknowledged" : "NotAcknowledged");
    if (acknowledged) {
      ASSERT_EQ(Acknowledge(kUid, "EMAIL", verified_tail_, ServedRoot()), "");
    }
    for (const UserID& owner : {UserID(kUid), UserID()}) {
      std::string refusal;
      try {
        refuse_no_chain_over_stored_tail(bob_.ctx(), storage(), ChainType::EMAIL, kEmail, owner);
      } catch (...) {
        refusal = ExceptionToErrorDesc("load", std::current_exception()).printf();
      }
      EXPECT_THAT(refusal, HasSubstr("Stored tail: " + verified_tail_ +
                                     " not found on current chain: EMAIL"));
      EXPECT_THAT(refusal, ::testing::Not(HasSubstr("AcknowledgeRestartedChain")));
    }
  }
  EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), verified_tail_);
}

// What the host's acknowledgement must name: that user, that chain, that
// tail, that root. A malformed one is refused at once; one for anything else
// is taken but lets nothing through, and the restart stays refused as
// before, offering the acknowledgement that takes it.
TEST_F(RestartedSideChainTest, AnAcknowledgementOfAnythingElseChangesNothing) {
  const std::string user_tail = ServedTail(ChainType::USER, kUid);
  const std::string root = ServedRoot();
  const std::string another_root =
      hexEncodeUnchecked(testing::ForgeEmailChain(kEmail, kUid, 2).front().link_hash);
  const struct {
    const char* name;
    std::string owner;
    std::string chain;
    std::string tail;
    std::string root;
    const char* refused_at_once;  // "" when the call takes it
  } cases[] = {
      {"NoUser", "", "EMAIL", verified_tail_, root, "no user named"},
      {"TheUserChain", kUid, "USER", user_tail, root, "USER is not a chain a key server restarts"},
      {"AnUnknownChain", kUid, "email", verified_tail_, root,
       "is not a chain a key server restarts"},
      {"ATailThatIsNotHex", kUid, "EMAIL", "zz" + verified_tail_, root, "is not hex"},
      {"AnOddLengthTail", kUid, "EMAIL", verified_tail_.substr(1), root, "is not hex"},
      {"NoTail", kUid, "EMAIL", "", root, "no stored tail named"},
      {"ARootThatIsNotHex", kUid, "EMAIL", verified_tail_, "zz" + root, "is not hex"},
      {"NoRoot", kUid, "EMAIL", verified_tail_, "", "no root named"},
      {"AnotherTail", kUid, "EMAIL", user_tail, root, ""},
      {"AnotherChain", kUid, "ACCOUNT", verified_tail_, root, ""},
      {"AnotherUser", "bob", "EMAIL", verified_tail_, root, ""},
      {"AnotherRoot", kUid, "EMAIL", verified_tail_, another_root, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Acknowledge(c.owner, c.chain, c.tail, c.root);
    if (*c.refused_at_once == '\0') {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_THAT(answer, AllOf(HasSubstr(c.refused_at_once), HasSubstr("nothing acknowledged")));
    }
    EXPECT_THAT(
        LoadAlice().refusal,
        AllOf(HasSubstr("Stored tail: " + verified_tail_ + " not found on current chain"),
              HasSubstr(testing::AcknowledgementOffered(kUid, "EMAIL", verified_tail_, root))));
    EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), verified_tail_);
  }
}

// The acknowledgement lets through a chain from a new root, nothing below
// the floor of any other chain, and no answer of the e-mail chain that is
// no restart: the key server cannot turn it into a rollback.
TEST_F(RestartedSideChainTest, AnAcknowledgedRestartLetsNoRollbackThrough) {
  ASSERT_EQ(Acknowledge(kUid, "EMAIL", verified_tail_, ServedRoot()), "");
  const std::vector<testing::ForgedLink> restarted = testing::ForgeEmailChain(kEmail, kUid, 1);
  const struct {
    const char* name;
    std::function<void()> serve;
    const char* refusal;
  } cases[] = {
      {"TheUserChainForked", [&] { server_.DenyChain(kUid, FakeKeyServer::NoChain::kFork); },
       "not found on current chain: USER"},
      {"TheOldEmailChainCutShort",
       [&] {
         std::vector<testing::ForgedLink> cut = testing::ForgeEmailChain(kEmail, kUid);
         cut.pop_back();
         store_.PutChain(ChainType::EMAIL, kEmail, cut);
       },
       "not found on current chain: EMAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    EXPECT_THAT(LoadAlice().refusal, HasSubstr(c.refusal));
    EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), verified_tail_);
    server_.DenyChain(kUid, std::nullopt);
    store_.PutChain(ChainType::EMAIL, kEmail, restarted);
  }
  EXPECT_EQ(LoadAlice().refusal, "");
}

// The key server restarts the e-mail chain again and again, each restart
// refused, acknowledged and taken, N then 4N times: each refusal names the
// tail the restart before it left, and what the rounds leave on this device
// (rows, copies set aside, descriptors, threads, the acknowledgements held,
// report holds) does not grow with them. Each round the host acknowledges
// tails past the bound too, none of which a restart is taken under.
TEST_F(RestartedSideChainTest, RestartsAcknowledgedOneAfterAnotherGiveBackWhatTheFirstLeft) {
  localstorage::Permanent permanent{&bob_.user().gctx};
  localstorage::Cache cache{&bob_.user().gctx};
  const auto round = [&](size_t r) {
    store_.PutChain(ChainType::EMAIL, kEmail,
                    testing::ForgeEmailChain(kEmail, kUid, static_cast<std::uint8_t>(r + 1)));
    const std::string floor = StoredTail(ChainType::EMAIL, kEmail);
    EXPECT_THAT(LoadAlice().refusal, HasSubstr("Stored tail: " + floor + " not found"));
    EXPECT_EQ(Acknowledge(kUid, "EMAIL", floor, ServedRoot()), "");
    EXPECT_EQ(LoadAlice().refusal, "");
    EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), ServedTail(ChainType::EMAIL, kEmail));
    for (size_t other = 0; other < AcknowledgedRestarts::kTailsPerChain; ++other) {
      const std::string n = std::to_string(r) + "." + std::to_string(other);
      const std::string other_tail = hexEncodeUnchecked(std::string(32 - n.size(), 'o') + n);
      EXPECT_EQ(Acknowledge(kUid, "EMAIL", other_tail, ServedRoot()), "");
    }
  };
  round(0);
  const size_t tails = permanent.KeysWithPrefix(bob_.ctx(), "").size();
  const size_t records = cache.KeysWithPrefix(bob_.ctx(), "").size();
  const size_t descriptors = testing::OpenDescriptorCount();
  const size_t threads = testing::ThreadCount();
  const AcknowledgedRestarts& acknowledged = bob_.user().gctx.RestartsAcknowledged();
  const size_t acknowledged_bytes = acknowledged.HeldBytesForTests();
  EXPECT_EQ(RunReportHold::OnThisThread(*bob_.ctx()), nullptr);
  testing::RunNThen4NRounds(4, round, [&](size_t) {
    EXPECT_EQ(permanent.KeysWithPrefix(bob_.ctx(), "").size(), tails);
    EXPECT_EQ(cache.KeysWithPrefix(bob_.ctx(), "").size(), records);
    EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
    EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
    EXPECT_EQ(acknowledged.HeldBytesForTests(), acknowledged_bytes);
    EXPECT_EQ(RunReportHold::OnThisThread(*bob_.ctx()), nullptr);
  });
}

// The root, in hex, of her e-mail chain restarted `root` times.
std::string restartedEmailRoot(std::uint8_t root) {
  using C = ForgedSideChains;
  return hexEncodeUnchecked(testing::ForgeEmailChain(C::kEmail, C::kUid, root).front().link_hash);
}

// The member's answer with its e-mail chain restarted from the new root
// `root` names, as many links long as the member's, whose user chain names
// its last.
raradiver::v1::GetSigchainResponse RestartedEmailChain(const testing::AccountMember& member,
                                                       std::uint8_t root) {
  using C = ForgedSideChains;
  raradiver::v1::GetSigchainResponse restarted = member.Answer();
  restarted.clear_email_chain();
  std::vector<testing::ForgedLink> links = testing::ForgeEmailChain(C::kEmail, C::kUid, root);
  while (links.size() < member.sides.email.size()) {
    links.push_back(testing::ForgeEmailOwnerChange(links, C::kUid));
  }
  testing::AddLinks(restarted.mutable_email_chain(), links);
  return restarted;
}

// A shadow's context (a peer's loads in the service) holds a floor of its own
// beside its floor witness's, the service's: the host's acknowledgement in
// the service stands for this device in both, whichever loads first.
class RestartedSideChainShadowTest : public testing::FetchedUserTest,
                                     public ::testing::WithParamInterface<bool> {};

TEST_P(RestartedSideChainShadowTest, TheServicesAcknowledgementHoldsForAShadowsOwnFloor) {
  using C = ForgedSideChains;
  const testing::AccountMember member(C::kUid);
  const LoadUserArg all = testing::AllChains(C::kUid);
  Verify(all, member.Answer()).Rethrow();
  const std::unique_ptr<testing::WitnessedContext> shadow = NewWitnessedContext();
  VerifyIn(*shadow, all, member.Answer()).Rethrow();
  const std::string tail = hexEncodeUnchecked(member.sides.email.back().link_hash);

  const raradiver::v1::GetSigchainResponse restarted = RestartedEmailChain(member, 1);
  const auto inTheShadow = [&] {
    return testing::RefusalOf([&] { VerifyIn(*shadow, all, restarted).Rethrow(); });
  };
  const auto inTheService = [&] {
    return testing::RefusalOf([&] { Verify(all, restarted).Rethrow(); });
  };
  EXPECT_THAT(inTheShadow(), HasSubstr("not found on current chain: EMAIL; if the key server "
                                       "restarted the chain from this new root, acknowledge this "
                                       "stored tail for its user " +
                                       testing::AcknowledgementOffered(C::kUid, "EMAIL", tail,
                                                                       restartedEmailRoot(1))));

  acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL", tail, restartedEmailRoot(1));
  const bool service_first = GetParam();
  if (service_first) {
    EXPECT_EQ(inTheService(), "");
  }
  EXPECT_EQ(inTheShadow(), "");
  EXPECT_EQ(inTheService(), "");
  EXPECT_EQ(inTheShadow(), "");
  // The genuine chain the device verified first is now below both floors.
  EXPECT_THAT(testing::RefusalOf([&] { VerifyIn(*shadow, all, member.Answer()).Rethrow(); }),
              HasSubstr("not found on current chain: EMAIL"));
}

INSTANTIATE_TEST_SUITE_P(WhoeverLoadsFirst, RestartedSideChainShadowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TheServiceFirst" : "TheShadowFirst");
                         });

// Shadows (peers' loads in the service) verified her e-mail chain past what
// the service verified, each its own floor, before the key server restarted
// it. A shadow's load of the restart is refused below two floors, the
// service's (its floor witness) and its own, and each refusal offers the
// tail it was refused below. The host follows every offer, loading in the
// shadow again after each: the acknowledgements stand side by side, so each
// floor is acknowledged once, whichever the host was told first, each shadow
// takes the restart, and the service takes that one restart too.
struct ShadowsPastTheService {
  const char* name;
  // How many links past the service's floor each shadow verified, in turn.
  std::vector<size_t> past;
  // Whether the host acknowledges the first shadow's own tail before it is
  // offered.
  bool own_tail_first = false;
};

void PrintTo(const ShadowsPastTheService& shadows, std::ostream* out) { *out << shadows.name; }

class RestartedSideChainShadowsPastTheServiceTest
    : public testing::FetchedUserTest,
      public ::testing::WithParamInterface<ShadowsPastTheService> {};

TEST_P(RestartedSideChainShadowsPastTheServiceTest,
       AHostFollowingEveryOfferAcknowledgesEachFloorOnce) {
  using C = ForgedSideChains;
  testing::AccountMember member(C::kUid);
  const LoadUserArg all = testing::AllChains(C::kUid);
  const auto emailTail = [&] { return hexEncodeUnchecked(member.sides.email.back().link_hash); };
  Verify(all, member.Answer()).Rethrow();
  std::vector<std::string> floors{emailTail()};
  std::vector<std::unique_ptr<testing::WitnessedContext>> shadows;
  const size_t verified = member.sides.email.size();
  for (const size_t past : GetParam().past) {
    while (member.sides.email.size() < verified + past) member.AddEmailLink();
    shadows.push_back(NewWitnessedContext());
    VerifyIn(*shadows.back(), all, member.Answer()).Rethrow();
    if (std::find(floors.begin(), floors.end(), emailTail()) == floors.end()) {
      floors.push_back(emailTail());
    }
  }
  const raradiver::v1::GetSigchainResponse restarted = RestartedEmailChain(member, 1);
  std::vector<std::string> acknowledged;
  const auto acknowledge = [&](const testing::OfferedAcknowledgement& offer) {
    acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL", offer.tail, offer.root);
    acknowledged.push_back(offer.tail);
  };
  if (GetParam().own_tail_first) acknowledge({floors.at(1), restartedEmailRoot(1)});

  const auto inTheShadow = [&](testing::WitnessedContext& shadow,
                               const raradiver::v1::GetSigchainResponse& answer) {
    return testing::RefusalOf([&] { VerifyIn(shadow, all, answer).Rethrow(); });
  };
  // A host that follows each offer, a few more times than there are floors.
  for (const std::unique_ptr<testing::WitnessedContext>& shadow : shadows) {
    for (size_t offers = 0; offers <= 2 * floors.size(); ++offers) {
      const std::string refusal = inTheShadow(*shadow, restarted);
      if (refusal.empty()) break;
      const std::optional<testing::OfferedAcknowledgement> offered = testing::OfferIn(refusal);
      ASSERT_NE(offered, std::nullopt) << refusal;
      EXPECT_EQ(offered->root, restartedEmailRoot(1));
      acknowledge(*offered);
    }
  }
  EXPECT_THAT(acknowledged, ::testing::UnorderedElementsAreArray(floors));
  for (const std::unique_ptr<testing::WitnessedContext>& shadow : shadows) {
    EXPECT_EQ(inTheShadow(*shadow, restarted), "");
  }
  EXPECT_EQ(testing::RefusalOf([&] { Verify(all, restarted).Rethrow(); }), "");
  // One restart on the device: another root is below every floor now.
  const raradiver::v1::GetSigchainResponse another = RestartedEmailChain(member, 2);
  EXPECT_THAT(testing::RefusalOf([&] { Verify(all, another).Rethrow(); }),
              HasSubstr("not found on current chain: EMAIL"));
  for (const std::unique_ptr<testing::WitnessedContext>& shadow : shadows) {
    EXPECT_THAT(inTheShadow(*shadow, another), HasSubstr("not found on current chain: EMAIL"));
  }
}

INSTANTIATE_TEST_SUITE_P(Shadows, RestartedSideChainShadowsPastTheServiceTest,
                         ::testing::Values(ShadowsPastTheService{"OneALinkPast", {1}},
                                           ShadowsPastTheService{"OneTwoLinksPast", {2}},
                                           ShadowsPastTheService{"TwoAtOneFloor", {1, 1}},
                                           ShadowsPastTheService{"TwoEachAtItsOwn", {1, 2}},
                                           ShadowsPastTheService{
                                               "TheOwnTailAcknowledgedFirst", {1}, true}),
                         [](const ::testing::TestParamInfo<ShadowsPastTheService>& info) {
                           return std::string(info.param.name);
                         });

// Contexts of this device at different floors of her e-mail chain, each
// acknowledged by a host that follows every offer. A key server restarts
// it from one root in one context, then from another root in another whose
// floors no acknowledgement taken so far covers: with none shared (the
// service never verified her), or once the acknowledgement of the service's
// floor went past the bound and the host acknowledged that floor again.
// The second root is refused: this device holds one restart of a chain,
// until the host acknowledges that the first one's chain was restarted too,
// as the refusal offers.
enum class SecondRoot { kInAShadowOfAnotherFloor, kInTheServiceOnceItsTailWentPastTheBound };

class RestartedSideChainRootsTest : public testing::FetchedUserTest {
 protected:
  using C = ForgedSideChains;

  // Which offers the host follows: all, or only those of tails its
  // contexts' floors hold (not the root of a restart taken, which replaces
  // it).
  enum class Offers { kEvery, kOfFloors };
  // The host follows each offer a load's refusals make, a few times; the
  // last refusal, "" once the load took.
  std::string FollowingOffers(const std::function<void()>& load, Offers follows = Offers::kEvery) {
    std::string refusal;
    for (size_t offers = 0; offers <= 2 * AcknowledgedRestarts::kTailsPerChain; ++offers) {
      refusal = testing::RefusalOf(load);
      const std::optional<testing::OfferedAcknowledgement> offered = testing::OfferIn(refusal);
      if (!offered) break;
      if (follows == Offers::kOfFloors && refusal.find(kRootOffer) != std::string::npos) break;
      acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL", offered->tail, offered->root);
    }
    return refusal;
  }

  static constexpr const char* kRootOffer = "acknowledge its root as the stored tail";

  // A shadow of a persistent device whose file is in `device`, her chains
  // verified there: its one file, as the index names it when it removes it.
  std::string AddShadowOfADeviceIn(const TempDir& device) {
    shadows_.push_back(NewWitnessedContext(device.str()));
    VerifyIn(*shadows_.back(), all_, member_.Answer()).Rethrow();
    const std::vector<std::string> names = db::ListUserDBFiles(device.str(), true);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : device.str() + kPathSeparator + names.front();
  }

  // Removes `file` as the index does: told to the service's
  // acknowledgements as it goes, now or as its last connection closes.
  // Whether it went now.
  bool RemoveAsTheIndex(const std::string& file) {
    std::error_code failed;
    AcknowledgedRestarts& held = gctx().RestartsAcknowledged();
    const db::FileRemoved removed = db::RemoveDatabaseFile(
        file, failed, [&held](const db::DatabaseFile& gone) { held.ForgetFile(gone); });
    EXPECT_NE(removed, db::FileRemoved::kFailed) << failed.message();
    return removed == db::FileRemoved::kGone;
  }

  testing::AccountMember member_{C::kUid};
  const LoadUserArg all_ = testing::AllChains(C::kUid);
  std::vector<std::unique_ptr<testing::WitnessedContext>> shadows_;
};

class RestartedSideChainOneRootTest : public RestartedSideChainRootsTest,
                                      public ::testing::WithParamInterface<SecondRoot> {};

TEST_P(RestartedSideChainOneRootTest, ASecondRootOfTheChainIsRefused) {
  const bool service_floor = GetParam() == SecondRoot::kInTheServiceOnceItsTailWentPastTheBound;
  if (service_floor) Verify(all_, member_.Answer()).Rethrow();
  // Past the service's floor, each shadow a link past the one before; with
  // the service's, the floors of the first restart fill the bound.
  const size_t shadows = service_floor ? AcknowledgedRestarts::kTailsPerChain - 1 : 2;
  for (size_t i = 0; i < shadows; ++i) {
    if (service_floor || i > 0) member_.AddEmailLink();
    shadows_.push_back(NewWitnessedContext());
    VerifyIn(*shadows_.back(), all_, member_.Answer()).Rethrow();
  }
  const raradiver::v1::GetSigchainResponse first = RestartedEmailChain(member_, 1);
  const raradiver::v1::GetSigchainResponse second = RestartedEmailChain(member_, 2);
  const auto inTheShadow = [&](size_t shadow, const raradiver::v1::GetSigchainResponse& answer) {
    return [&, shadow] { VerifyIn(*shadows_.at(shadow), all_, answer).Rethrow(); };
  };
  const size_t taking_first = service_floor ? shadows : 1;
  for (size_t i = 0; i < taking_first; ++i) {
    ASSERT_EQ(FollowingOffers(inTheShadow(i, first)), "");
  }
  std::function<void()> second_load = inTheShadow(shadows - 1, second);
  if (service_floor) {
    // One more tail acknowledged: one a key server named in a refusal.
    acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL", std::string(64, 'e'),
                                std::string(64, 'f'));
    second_load = [&] { Verify(all_, second).Rethrow(); };
  }
  // Offered the first root, which only the host can tell from a hostile one.
  EXPECT_THAT(
      FollowingOffers(second_load, Offers::kOfFloors),
      AllOf(HasSubstr("not found on current chain: EMAIL"),
            HasSubstr("another restart was taken under the acknowledgement"),
            HasSubstr(std::string(kRootOffer) + " " +
                      testing::AcknowledgementOffered(C::kUid, "EMAIL", restartedEmailRoot(1),
                                                      restartedEmailRoot(2)))));
  // The first restart still loads in each shadow; where the host named the
  // second root over the service's floor, once it names the first again, as
  // the shadow's refusal offers.
  for (size_t i = 0; i < taking_first; ++i) {
    EXPECT_EQ(FollowingOffers(inTheShadow(i, first), Offers::kOfFloors), "");
  }
}

INSTANTIATE_TEST_SUITE_P(WhereTheSecondRootIsServed, RestartedSideChainOneRootTest,
                         ::testing::Values(SecondRoot::kInAShadowOfAnotherFloor,
                                           SecondRoot::kInTheServiceOnceItsTailWentPastTheBound),
                         [](const ::testing::TestParamInfo<SecondRoot>& info) {
                           return std::string(info.param == SecondRoot::kInAShadowOfAnotherFloor
                                                  ? "InAShadowOfAnotherFloor"
                                                  : "InTheServiceOnceItsTailWentPastTheBound");
                         });

// Shadows at floors of her e-mail chain no floor of the service's covers,
// each on a thread of its own, load restarts from roots of their own while
// a host thread acknowledges every floor, and tails past the bound, again
// and again: whatever the order, the restarts taken are of one root.
TEST_F(RestartedSideChainRootsTest, ShadowsOnThreadsTakeOneRootWhileTheHostAcknowledges) {
  constexpr size_t kShadows = 3;
  constexpr size_t kLoads = 4;
  std::vector<std::string> floors;
  for (size_t i = 0; i < kShadows; ++i) {
    if (i > 0) member_.AddEmailLink();
    shadows_.push_back(NewWitnessedContext());
    VerifyIn(*shadows_.back(), all_, member_.Answer()).Rethrow();
    floors.push_back(hexEncodeUnchecked(member_.sides.email.back().link_hash));
  }
  std::vector<raradiver::v1::GetSigchainResponse> restarts;
  for (size_t i = 0; i < kShadows; ++i) {
    restarts.push_back(RestartedEmailChain(member_, static_cast<std::uint8_t>(i + 1)));
  }
  // Of each shadow, whether it took its root.
  std::vector<char> took(kShadows, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kShadows; ++i) {
    threads.emplace_back([&, i] {
      for (size_t k = 0; k < kLoads && !took[i]; ++k) {
        took[i] = testing::RefusalOf([&] {
                    VerifyIn(*shadows_[i], all_, restarts[i]).Rethrow();
                  }).empty();
      }
    });
  }
  threads.emplace_back([&] {
    for (size_t k = 0; k < kLoads; ++k) {
      for (size_t i = 0; i < kShadows; ++i) {
        testing::RefusalOf([&] {
          acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL", floors[i],
                                      restartedEmailRoot(static_cast<std::uint8_t>(i + 1)));
        });
      }
      testing::RefusalOf([&] {
        acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL",
                                    std::string(63, 'e') + std::to_string(k % 10),
                                    restartedEmailRoot(1));
      });
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_LE(std::count(took.begin(), took.end(), 1), 1);
}

// The host acknowledged the floor of her e-mail chain, held by the service
// and a shadow, for the genuine root; the key server then serves its own
// root to the shadow's loads and to the service's: each is refused, naming
// it, and takes nothing, so the genuine restart is taken in both.
TEST_F(RestartedSideChainRootsTest, AShadowAndTheServiceTakeOnlyTheRootTheHostAcknowledged) {
  Verify(all_, member_.Answer()).Rethrow();
  shadows_.push_back(NewWitnessedContext());
  VerifyIn(*shadows_.back(), all_, member_.Answer()).Rethrow();
  const std::string tail = hexEncodeUnchecked(member_.sides.email.back().link_hash);
  acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL", tail, restartedEmailRoot(1));
  const raradiver::v1::GetSigchainResponse genuine = RestartedEmailChain(member_, 1);
  const raradiver::v1::GetSigchainResponse hostile = RestartedEmailChain(member_, 2);
  const auto inTheShadow = [&](const raradiver::v1::GetSigchainResponse& answer) {
    return testing::RefusalOf([&] { VerifyIn(*shadows_.front(), all_, answer).Rethrow(); });
  };
  const auto inTheService = [&](const raradiver::v1::GetSigchainResponse& answer) {
    return testing::RefusalOf([&] { Verify(all_, answer).Rethrow(); });
  };
  for (const std::string& refusal : {inTheShadow(hostile), inTheService(hostile)}) {
    EXPECT_THAT(refusal, AllOf(HasSubstr("is from another root than this chain's"),
                               HasSubstr(testing::AcknowledgementOffered(C::kUid, "EMAIL", tail,
                                                                         restartedEmailRoot(2)))));
  }
  EXPECT_EQ(inTheShadow(genuine), "");
  EXPECT_EQ(inTheService(genuine), "");
  EXPECT_THAT(inTheShadow(hostile), HasSubstr("not found on current chain: EMAIL"));
}

// A hostile key server served its own root first, and the host, shown only
// that one, acknowledged the floor of her e-mail chain for it; the load that
// followed took it: in a shadow (the service's floor still the one
// acknowledged) or in the service (a shadow's own floor still there). The
// genuine restart served next, to the service or to a shadow, is refused,
// and each refusal offers the host a way back that takes it; a host that
// follows them moves every context to the genuine root, and the hostile one
// is below every floor then.
enum class HostileFirst {
  kInAShadowThenTheGenuineInTheService,
  kInAShadowThenTheGenuineInTheShadow,
  kInTheServiceThenTheGenuineInAShadow,
};

class RestartedSideChainHostileFirstTest : public RestartedSideChainRootsTest,
                                           public ::testing::WithParamInterface<HostileFirst> {};

TEST_P(RestartedSideChainHostileFirstTest, TheGenuineRestartIsOfferedAndTakenOnceAcknowledged) {
  Verify(all_, member_.Answer()).Rethrow();
  shadows_.push_back(NewWitnessedContext());
  VerifyIn(*shadows_.back(), all_, member_.Answer()).Rethrow();
  const raradiver::v1::GetSigchainResponse genuine = RestartedEmailChain(member_, 1);
  const raradiver::v1::GetSigchainResponse hostile = RestartedEmailChain(member_, 2);
  const auto inTheShadow =
      [&](const raradiver::v1::GetSigchainResponse& answer) -> std::function<void()> {
    return [&] { VerifyIn(*shadows_.front(), all_, answer).Rethrow(); };
  };
  const auto inTheService =
      [&](const raradiver::v1::GetSigchainResponse& answer) -> std::function<void()> {
    return [&] { Verify(all_, answer).Rethrow(); };
  };
  const HostileFirst order = GetParam();
  const bool hostile_in_the_shadow = order != HostileFirst::kInTheServiceThenTheGenuineInAShadow;
  ASSERT_EQ(FollowingOffers(hostile_in_the_shadow ? inTheShadow(hostile) : inTheService(hostile)),
            "");

  const bool genuine_in_the_service = order == HostileFirst::kInAShadowThenTheGenuineInTheService;
  EXPECT_EQ(FollowingOffers(genuine_in_the_service ? inTheService(genuine) : inTheShadow(genuine)),
            "");
  EXPECT_EQ(FollowingOffers(inTheService(genuine)), "");
  EXPECT_EQ(FollowingOffers(inTheShadow(genuine)), "");
  for (const std::function<void()>& load : {inTheService(genuine), inTheShadow(genuine)}) {
    EXPECT_EQ(testing::RefusalOf(load), "");
  }
  for (const std::function<void()>& load : {inTheService(hostile), inTheShadow(hostile)}) {
    EXPECT_THAT(testing::RefusalOf(load), HasSubstr("not found on current chain: EMAIL"));
  }
}

std::string hostileFirstName(const ::testing::TestParamInfo<HostileFirst>& info) {
  const char* const names[] = {"InAShadowThenTheGenuineInTheService",
                               "InAShadowThenTheGenuineInTheShadow",
                               "InTheServiceThenTheGenuineInAShadow"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(WhereEachIsServed, RestartedSideChainHostileFirstTest,
                         ::testing::Values(HostileFirst::kInAShadowThenTheGenuineInTheService,
                                           HostileFirst::kInAShadowThenTheGenuineInTheShadow,
                                           HostileFirst::kInTheServiceThenTheGenuineInAShadow),
                         hostileFirstName);

// The `user`th of many users whose restarts the host acknowledged.
UserID acknowledgedUser(size_t user) {
  const std::string n = std::to_string(user);
  return UserID("user-" + std::string(8 - n.size(), '0') + n);
}

// A restart of `owner`'s chain of kind `type` acknowledged in `held` and
// taken by a commit storing it in the database of the context of
// `stored_in` (`held` itself, or a shadow's), which `stored` it or failed.
void takeAcknowledgedRestart(AcknowledgedRestarts& held, const UserID& owner, ChainType type,
                             const AcknowledgedRestarts* stored_in, bool stored) {
  const AcknowledgedRestarts::Restart restart{&held,  owner,  type,     "tail",
                                              "root", "left", stored_in};
  ASSERT_TRUE(held.Acknowledge(owner, type, restart.stored_tail, restart.root));
  ASSERT_EQ(AcknowledgedRestarts::TakeAll({restart}), std::nullopt);
  AcknowledgedRestarts::GiveBack(restart, stored);
}

// Other users' acknowledgements in `held`, from `user` on, past every bound:
// a settled restart and an untaken acknowledgement each. Returns the next
// user.
size_t pushPastEveryBound(AcknowledgedRestarts& held, size_t user = 0) {
  for (size_t i = 0; i <= std::max(AcknowledgedRestarts::kSettledPerDevice,
                                   AcknowledgedRestarts::kUntakenPerDevice);
       ++i, ++user) {
    takeAcknowledgedRestart(held, acknowledgedUser(user), ChainType::EMAIL, &held, true);
    EXPECT_TRUE(held.Acknowledge(acknowledgedUser(user), ChainType::ACCOUNT, "tail", "root"));
  }
  return user;
}

// The host acknowledges a restart of each of many users' chains, and the
// service's own load takes and stores each: settled, the most recent stay
// for shadows still at the tails acknowledged, and what is held does not
// grow with the users, N then 4N users on; also where a hostile root was
// taken and stored first, and the host then acknowledged that root for the
// genuine restart to take its place. One whose commit failed, or that only
// a shadow's database stored while that shadow is there, is not settled and
// stays.
TEST(AcknowledgedRestartsTest, TheAcknowledgementsOfRestartsTheServiceStoredAreGivenBack) {
  AcknowledgedRestarts held;
  const auto restart = [&](const UserID& owner, ChainType type, const std::string& root) {
    return AcknowledgedRestarts::Restart{&held, owner, type, "tail", root, "left", &held};
  };
  const auto take = [&](const AcknowledgedRestarts::Restart& taken, const std::string& tail) {
    ASSERT_TRUE(held.Acknowledge(taken.owner, taken.type, tail, taken.root));
    ASSERT_EQ(AcknowledgedRestarts::TakeAll({taken}), std::nullopt);
    AcknowledgedRestarts::GiveBack(taken, true);
  };
  const struct {
    const char* name;
    std::function<void(const UserID&, ChainType)> settle;
  } flows[] = {
      {"TheRestartAcknowledged",
       [&](const UserID& owner, ChainType type) { take(restart(owner, type, "root"), "tail"); }},
      {"AfterAHostileRootItReplaced",
       [&](const UserID& owner, ChainType type) {
         take(restart(owner, type, "hostile"), "tail");
         take(restart(owner, type, "root"), "hostile");
       }},
  };
  size_t user = 0;
  for (const auto& flow : flows) {
    SCOPED_TRACE(flow.name);
    const auto settle = [&](size_t) {
      const UserID owner = acknowledgedUser(user++);
      for (const ChainType type : {ChainType::EMAIL, ChainType::ACCOUNT}) flow.settle(owner, type);
    };
    for (size_t i = 0; i < AcknowledgedRestarts::kSettledPerDevice; ++i) settle(i);
    const size_t bytes = held.HeldBytesForTests();
    testing::RunNThen4NRounds(AcknowledgedRestarts::kSettledPerDevice, settle,
                              [&](size_t) { EXPECT_EQ(held.HeldBytesForTests(), bytes); });
  }

  const AcknowledgedRestarts shadow;
  const struct {
    const char* name;
    const AcknowledgedRestarts* stored_in;
    bool stored;
  } unsettled[] = {{"StoredInAShadowOnly", &shadow, true}, {"TheCommitFailed", &held, false}};
  for (const auto& c : unsettled) {
    SCOPED_TRACE(c.name);
    takeAcknowledgedRestart(held, UserID(c.name), ChainType::EMAIL, c.stored_in, c.stored);
    EXPECT_TRUE(held.Acknowledges(UserID(c.name), ChainType::EMAIL, "tail"));
  }
}

// A database file named `name` in `dir`, there as a context has it open.
std::string fileIn(const TempDir& dir, const std::string& name) {
  const std::string file = (dir.path() / name).string();
  testing::WriteFileBytes(file, "");
  return file;
}

// A shadow of a persistent device stored a restart in its file, and the
// file was opened again: by a context that reopens it after the first went,
// by one that opened it while the first was still going, by the first
// itself as it names the service its witness again (having named another),
// or by one that knows no making of it.
// The file still holds that root: an in-memory shadow's commit of it that
// fails, and other users' acknowledgements past every bound, leave another
// root refused.
TEST(AcknowledgedRestartsTest, AFileOpenedAgainHoldsTheRootItStoredWhoeverOpensIt) {
  enum class Again { kAfterItWent, kWhileItGoes, kByItself, kKnowingNoMakingOfIt };
  const struct {
    const char* name;
    Again again;
  } reopenings[] = {{"AfterItWent", Again::kAfterItWent},
                    {"WhileItGoes", Again::kWhileItGoes},
                    {"ByItself", Again::kByItself},
                    {"KnowingNoMakingOfIt", Again::kKnowingNoMakingOfIt}};
  const TempDir cache;
  const std::string file = fileIn(cache, "device.db");
  // One making of the file, which each context found there (none this
  // process did).
  constexpr db::FileMade kFound = 0;
  for (const auto& c : reopenings) {
    SCOPED_TRACE(c.name);
    AcknowledgedRestarts held;
    const AcknowledgedRestarts first, next, in_memory;
    const UserID owner("owner");
    // The next opener may know no making of a file this process made: its
    // stamp let go while the file was open, or the file found by an open
    // that made nothing. It may be the very file.
    db::FileMade made = kFound;
    if (c.again == Again::kKnowingNoMakingOfIt) {
      ASSERT_TRUE(std::filesystem::remove(file));
      made = db::MakeUnlessThere(file);
      ASSERT_NE(made, kFound);
    }
    held.Reopened({file, made}, &first);
    takeAcknowledgedRestart(held, owner, ChainType::EMAIL, &first, true);
    if (c.again == Again::kWhileItGoes) held.Reopened({file, kFound}, &next);
    held.KeepStoredIn(&first, {file, made});
    held.Reopened({file, kFound}, c.again == Again::kByItself ? &first : &next);
    const AcknowledgedRestarts::Restart failing{&held,  owner,  ChainType::EMAIL, "tail",
                                                "root", "left", &in_memory};
    ASSERT_EQ(AcknowledgedRestarts::TakeAll({failing}), std::nullopt);
    AcknowledgedRestarts::GiveBack(failing, false);
    pushPastEveryBound(held);
    std::string taken;
    EXPECT_FALSE(held.Takes(owner, ChainType::EMAIL, "tail", "another", &taken));
    EXPECT_EQ(taken, "root");
  }
}

// A shadow of a persistent device took a restart for a commit to its file,
// and before the commit ended the file was removed and the device's next
// shadow made it anew; the commit stored the root in the file that went.
// Whichever of the two contexts goes first, and whether the new file is
// reopened after, the new file holds none of it: the acknowledgement takes
// nothing, and other users' past every bound push it out.
TEST(AcknowledgedRestartsTest, WhatACommitStoredInAFileMadeAnewSinceIsCreditedToNoFile) {
  enum class Then { kTheFirstGoes, kTheNewOneGoesFirst, kTheNewFileIsReopened };
  const struct {
    const char* name;
    Then then;
  } ways[] = {{"TheFirstGoes", Then::kTheFirstGoes},
              {"TheNewOneGoesFirst", Then::kTheNewOneGoesFirst},
              {"TheNewFileIsReopened", Then::kTheNewFileIsReopened}};
  const TempDir cache;
  for (const auto& c : ways) {
    SCOPED_TRACE(c.name);
    const std::string file = fileIn(cache, std::string(c.name) + ".db");
    const db::FileMade found = db::MakeUnlessThere(file);
    AcknowledgedRestarts held;
    const AcknowledgedRestarts first, made_anew, next;
    const UserID owner("owner");
    held.Reopened({file, found}, &first);
    const AcknowledgedRestarts::Restart restart{&held,  owner, ChainType::EMAIL, "tail", "root",
                                                "left", &first};
    ASSERT_TRUE(held.Acknowledge(owner, ChainType::EMAIL, restart.stored_tail, restart.root));
    ASSERT_EQ(AcknowledgedRestarts::TakeAll({restart}), std::nullopt);
    ASSERT_TRUE(std::filesystem::remove(file));
    const db::FileMade made = db::MakeUnlessThere(file);
    ASSERT_NE(made, found);
    held.Reopened({file, made}, &made_anew);
    AcknowledgedRestarts::GiveBack(restart, true);
    if (c.then != Then::kTheFirstGoes) held.KeepStoredIn(&made_anew, {file, made});
    held.KeepStoredIn(&first, {file, found});
    if (c.then == Then::kTheNewFileIsReopened) held.Reopened({file, made}, &next);
    pushPastEveryBound(held);
    std::string taken;
    EXPECT_FALSE(held.Takes(owner, ChainType::EMAIL, "tail", "another", &taken));
    EXPECT_EQ(taken, "") << "held for the file made anew";
    EXPECT_FALSE(held.Acknowledges(owner, ChainType::EMAIL, "tail"))
        << "not pushed out as one nothing is taken under";
  }
}

// A shadow stored a restart taken under the service's acknowledgement, and
// went while another commit taking that root was under way. As that commit
// ends (stored in the service's database, failed, or stored in another
// shadow), the acknowledgement is held only while a database of this device
// that is still there holds the root: past the bounds, other users'
// acknowledgements push it out unless another shadow stored it.
TEST(AcknowledgedRestartsTest, AShadowGoneWhileACommitTookItsRootHoldsNothingPastTheBounds) {
  const struct {
    const char* name;
    bool in_the_service;
    bool stored;
    bool held;
  } endings[] = {{"StoredInTheService", true, true, false},
                 {"TheCommitFailed", true, false, false},
                 {"StoredInAnotherShadow", false, true, true}};
  for (const auto& c : endings) {
    SCOPED_TRACE(c.name);
    AcknowledgedRestarts held;
    const AcknowledgedRestarts gone, other;
    const UserID owner("owner");
    ASSERT_TRUE(held.Acknowledge(owner, ChainType::EMAIL, "tail", "root"));
    const AcknowledgedRestarts::Restart first{&held,  owner, ChainType::EMAIL, "tail", "root",
                                              "left", &gone};
    AcknowledgedRestarts::Restart under_way = first;
    under_way.stored_in = c.in_the_service ? &held : &other;
    ASSERT_EQ(AcknowledgedRestarts::TakeAll({first}), std::nullopt);
    AcknowledgedRestarts::GiveBack(first, true);
    ASSERT_EQ(AcknowledgedRestarts::TakeAll({under_way}), std::nullopt);
    held.ForgetStoredIn(&gone);
    AcknowledgedRestarts::GiveBack(under_way, c.stored);
    pushPastEveryBound(held);
    EXPECT_EQ(held.Acknowledges(owner, ChainType::EMAIL, "tail"), c.held);
  }
}

// The service took and stored a hostile root first; the host acknowledged
// that root restarted to the genuine one, which a shadow's commit then took
// in its place. Where the hostile root was stored is that root's: past every
// bound of other users' acknowledgements, the genuine root is held while the
// shadow whose database stored it is there, and the acknowledgement goes as
// an untaken one once that shadow went, or as the settled hostile root once
// the shadow's commit failed.
TEST(AcknowledgedRestartsTest, ARootTakenInThePlaceOfOneTheServiceStoredIsHeldForTheShadow) {
  const struct {
    const char* name;
    bool stored;
    bool shadow_went;
    bool held;
  } endings[] = {{"StoredInTheShadow", true, false, true},
                 {"StoredInTheShadowThatWent", true, true, false},
                 {"TheShadowsCommitFailed", false, false, false}};
  for (const auto& c : endings) {
    SCOPED_TRACE(c.name);
    AcknowledgedRestarts held;
    const AcknowledgedRestarts shadow;
    const UserID owner("owner");
    const AcknowledgedRestarts::Restart hostile{&held,  owner, ChainType::EMAIL, "tail", "hostile",
                                                "left", &held};
    ASSERT_TRUE(held.Acknowledge(owner, ChainType::EMAIL, "tail", "hostile"));
    ASSERT_EQ(AcknowledgedRestarts::TakeAll({hostile}), std::nullopt);
    AcknowledgedRestarts::GiveBack(hostile, true);
    ASSERT_TRUE(held.Acknowledge(owner, ChainType::EMAIL, "hostile", "genuine"));
    const AcknowledgedRestarts::Restart genuine{&held,     owner,  ChainType::EMAIL, "tail",
                                                "genuine", "left", &shadow};
    ASSERT_EQ(AcknowledgedRestarts::TakeAll({genuine}), std::nullopt);
    AcknowledgedRestarts::GiveBack(genuine, c.stored);
    if (c.shadow_went) held.ForgetStoredIn(&shadow);
    pushPastEveryBound(held);
    EXPECT_EQ(held.Acknowledges(owner, ChainType::EMAIL, "tail"), c.held);
    std::string taken;
    EXPECT_FALSE(held.Takes(owner, ChainType::EMAIL, "tail", "another", &taken));
    EXPECT_EQ(taken, c.held ? "genuine" : "");
  }
}

// The host acknowledges restarts of many users' chains, each offered by a
// refusal, and none of them is stored in a database of this device that is
// still there: the key server served the old chain again, a commit failed,
// or only a shadow's load stored it, and that shadow went (or stays, for
// days, loading every one of those users: it keeps what its database
// stored, which still holds the device to each root). What the service
// holds comes back to where the first users left it, N then 4N users on: an
// acknowledgement of a user the service never loads again is no reason to
// hold memory for the service's life.
// The same of shadows of a persistent device, each user's in its own: the
// file each stored in is removed once that shadow went (by the index, or by
// the host, found gone as the next user's shadow opens its file), or the
// next user's shadow reopens it (and keeps what the ones before stored
// there).
// The most recent stays for the load it was made for, and one a commit
// under way holds stays until that commit ends.
struct ManyUsersAcknowledged {
  const char* name;
  // Whether a commit takes each restart, and whether it stores it.
  bool taken;
  bool stored;
  // Whether the shadow whose database stored them stays.
  bool shadow_stays = false;
  // Whether each user's shadow has a file of its own, removed once it went
  // (by the index, or by the host behind this device's back), or all reopen
  // one file in turn.
  enum class File { kNone, kRemoved, kRemovedBehind, kReopened } file = File::kNone;
};

void PrintTo(const ManyUsersAcknowledged& c, std::ostream* out) { *out << c.name; }

class AcknowledgedRestartsManyUsersTest : public ::testing::TestWithParam<ManyUsersAcknowledged> {};

TEST_P(AcknowledgedRestartsManyUsersTest, WhatIsHeldComesBackToWhereTheFirstUsersLeftIt) {
  const ManyUsersAcknowledged& c = GetParam();
  using File = ManyUsersAcknowledged::File;
  AcknowledgedRestarts held;
  // Each user's, once its load ended; of a persistent device, the one of
  // the user last loaded, in the file `file`.
  const AcknowledgedRestarts shadow;
  std::unique_ptr<AcknowledgedRestarts> persistent;
  const TempDir cache;
  std::string file;
  const auto inAFile = [&](size_t user) -> const AcknowledgedRestarts* {
    if (persistent) held.KeepStoredIn(persistent.get(), {file, 0});
    if (c.file != File::kReopened && persistent) {
      std::filesystem::remove(file);
      if (c.file == File::kRemoved) held.ForgetFile({file, 0});
    }
    file = fileIn(cache,
                  (c.file == File::kReopened ? UserID("device") : acknowledgedUser(user)) + ".db");
    persistent = std::make_unique<AcknowledgedRestarts>();
    held.Reopened({file, 0}, persistent.get());
    return persistent.get();
  };
  const auto acknowledge = [&](size_t user) {
    const UserID owner = acknowledgedUser(user);
    if (c.taken && c.file != File::kNone) {
      takeAcknowledgedRestart(held, owner, ChainType::EMAIL, inAFile(user), c.stored);
    } else if (c.taken) {
      takeAcknowledgedRestart(held, owner, ChainType::EMAIL, &shadow, c.stored);
      if (!c.shadow_stays) held.ForgetStoredIn(&shadow);
    } else {
      ASSERT_TRUE(held.Acknowledge(owner, ChainType::EMAIL, "tail", "root"));
    }
  };
  const AcknowledgedRestarts::Restart under_way{
      &held, UserID("under-way"), ChainType::EMAIL, "tail", "root", "left", &held};
  ASSERT_TRUE(
      held.Acknowledge(under_way.owner, under_way.type, under_way.stored_tail, under_way.root));
  ASSERT_EQ(AcknowledgedRestarts::TakeAll({under_way}), std::nullopt);
  size_t user = 0;
  while (user < AcknowledgedRestarts::kUntakenPerDevice) acknowledge(user++);
  const size_t bytes = held.HeldBytesForTests();
  testing::RunNThen4NRounds(
      AcknowledgedRestarts::kSettledPerDevice, [&](size_t) { acknowledge(user++); },
      [&](size_t) { EXPECT_EQ(held.HeldBytesForTests(), bytes); });
  EXPECT_TRUE(held.Acknowledges(acknowledgedUser(user - 1), ChainType::EMAIL, "tail"));
  EXPECT_TRUE(held.Acknowledges(under_way.owner, under_way.type, under_way.stored_tail));
  if (c.shadow_stays || c.file == File::kReopened) {
    // Kept by the shadow, not lost: the first user's root still holds.
    std::string taken;
    EXPECT_FALSE(held.Takes(acknowledgedUser(0), ChainType::EMAIL, "tail", "another", &taken));
    EXPECT_EQ(taken, "root");
  }
  AcknowledgedRestarts::GiveBack(under_way, true);
}

INSTANTIATE_TEST_SUITE_P(
    HowEachEnded, AcknowledgedRestartsManyUsersTest,
    ::testing::Values(ManyUsersAcknowledged{"NeverTaken", false, false},
                      ManyUsersAcknowledged{"TheCommitFailed", true, false},
                      ManyUsersAcknowledged{"StoredInAShadowOnly", true, true},
                      ManyUsersAcknowledged{"StoredInAShadowThatStays", true, true, true},
                      ManyUsersAcknowledged{"StoredInShadowsFilesRemoved", true, true, false,
                                            ManyUsersAcknowledged::File::kRemoved},
                      ManyUsersAcknowledged{"StoredInShadowsFilesTheHostRemoved", true, true, false,
                                            ManyUsersAcknowledged::File::kRemovedBehind},
                      ManyUsersAcknowledged{"StoredInAFileShadowsReopenInTurn", true, true, false,
                                            ManyUsersAcknowledged::File::kReopened}),
    [](const auto& info) { return std::string(info.param.name); });

// The users the thread rows below store restarts of, by where they were
// stored: `userOf(where, n)`.
constexpr size_t kUsersOnThreads = 16;

UserID userOf(const std::string& where, size_t user) {
  return UserID(where + "-" + std::to_string(user));
}

// Runs `storing` on threads of their own beside a host thread whose loads
// in the service ask after the users of `kept` again and again; then each
// root stored for a user of `kept` holds the device, and each user of
// `given_back` is the host's again.
void expectRootsHoldBesideLoads(AcknowledgedRestarts& held,
                                const std::vector<std::function<void()>>& storing,
                                const std::string& kept, const std::string& given_back) {
  std::vector<std::thread> threads;
  for (const auto& work : storing) threads.emplace_back(work);
  threads.emplace_back([&] {
    for (size_t round = 0; round < kUsersOnThreads; ++round) {
      for (size_t user = 0; user < kUsersOnThreads; ++user) {
        std::string taken;
        held.Takes(userOf(kept, user), ChainType::EMAIL, "tail", "another", &taken);
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  for (size_t user = 0; user < kUsersOnThreads; ++user) {
    std::string taken;
    EXPECT_FALSE(held.Takes(userOf(kept, user), ChainType::EMAIL, "tail", "another", &taken));
    EXPECT_EQ(taken, "root");
    taken.clear();
    EXPECT_FALSE(held.Takes(userOf(given_back, user), ChainType::EMAIL, "tail", "another", &taken));
    EXPECT_EQ(taken, "");
    EXPECT_TRUE(held.Takes(userOf(given_back, user), ChainType::EMAIL, "tail", "root", &taken));
  }
}

// Two shadows on threads of their own store restarts of users of their own
// under the service's acknowledgements, and one of them then goes, while a
// host thread's loads in the service ask after the other's users again and
// again: each root the shadow still there stored holds the device, and the
// one that went left its users' acknowledgements to the host again.
TEST(AcknowledgedRestartsThreadsTest, RootsShadowsStoreOnThreadsHoldWhileTheyAreThere) {
  AcknowledgedRestarts held;
  AcknowledgedRestarts staying;
  AcknowledgedRestarts going;
  expectRootsHoldBesideLoads(
      held,
      {[&] {
         for (size_t user = 0; user < kUsersOnThreads; ++user) {
           takeAcknowledgedRestart(held, userOf("staying", user), ChainType::EMAIL, &staying, true);
         }
       },
       [&] {
         for (size_t user = 0; user < kUsersOnThreads; ++user) {
           takeAcknowledgedRestart(held, userOf("going", user), ChainType::EMAIL, &going, true);
         }
         held.ForgetStoredIn(&going);
       }},
      "staying", "going");
}

// The same of shadows of persistent devices: on one thread contexts of one
// file open it in turn, each storing a restart of a user of its own, and
// go; on another each context of a file of its own goes and its file is
// removed; a host thread's loads ask after the first file's users. Each
// root the file that stays stored holds the device; the removed files'
// users' acknowledgements are the host's again.
TEST(AcknowledgedRestartsThreadsTest, RootsFilesStoreOnThreadsHoldUntilTheFileIsRemoved) {
  AcknowledgedRestarts held;
  const TempDir cache;
  // A context of `file` stores a restart of `owner`'s chain and goes.
  const auto storeAndGo = [&held](const std::string& file, const UserID& owner) {
    const AcknowledgedRestarts context;
    held.Reopened({file, 0}, &context);
    takeAcknowledgedRestart(held, owner, ChainType::EMAIL, &context, true);
    held.KeepStoredIn(&context, {file, 0});
  };
  const std::string stays = fileIn(cache, "stays.db");
  expectRootsHoldBesideLoads(held,
                             {[&] {
                                for (size_t user = 0; user < kUsersOnThreads; ++user) {
                                  storeAndGo(stays, userOf("stays", user));
                                }
                              },
                              [&] {
                                for (size_t user = 0; user < kUsersOnThreads; ++user) {
                                  const std::string file =
                                      fileIn(cache, "removed-" + std::to_string(user) + ".db");
                                  storeAndGo(file, userOf("removed", user));
                                  std::filesystem::remove(file);
                                  held.ForgetFile({file, 0});
                                }
                              }},
                             "stays", "removed");
}

// A shadow took and stored a restart of her e-mail chain under the
// service's acknowledgement of the floor the service and a second shadow
// still hold, and then other users' acknowledgements went past every bound
// of the device (settled by the service's own loads, and untaken). While a
// shadow whose database stored that root is there, another root served over
// the floor, to the service or to the second shadow, is refused whatever
// offers of floors the host follows. Once the shadows that stored it went
// with their databases, the acknowledgement takes nothing: it is the host's
// again, bounded as the untaken ones, and pushed out it is offered again.
TEST_F(RestartedSideChainRootsTest, ARootOnlyShadowsStoredHoldsTheDeviceWhileOneOfThemIsThere) {
  Verify(all_, member_.Answer()).Rethrow();
  for (int i = 0; i < 2; ++i) {
    shadows_.push_back(NewWitnessedContext());
    VerifyIn(*shadows_.back(), all_, member_.Answer()).Rethrow();
  }
  const std::string floor = hexEncodeUnchecked(member_.sides.email.back().link_hash);
  const raradiver::v1::GetSigchainResponse first = RestartedEmailChain(member_, 1);
  const raradiver::v1::GetSigchainResponse second = RestartedEmailChain(member_, 2);
  const auto inTheShadow = [&](size_t shadow, const raradiver::v1::GetSigchainResponse& answer) {
    return [&, shadow] { VerifyIn(*shadows_.at(shadow), all_, answer).Rethrow(); };
  };
  const auto inTheService = [&](const raradiver::v1::GetSigchainResponse& answer) {
    return [&] { Verify(all_, answer).Rethrow(); };
  };
  AcknowledgedRestarts& held = gctx().RestartsAcknowledged();
  size_t user = 0;
  const auto pastEveryBound = [&] { user = pushPastEveryBound(held, user); };
  ASSERT_EQ(FollowingOffers(inTheShadow(0, first)), "");
  pastEveryBound();
  const std::string taken = "another restart was taken under the acknowledgement";
  EXPECT_THAT(FollowingOffers(inTheService(second), Offers::kOfFloors), HasSubstr(taken));
  EXPECT_THAT(FollowingOffers(inTheShadow(1, second), Offers::kOfFloors), HasSubstr(taken));
  EXPECT_EQ(FollowingOffers(inTheShadow(1, first), Offers::kOfFloors), "");
  shadows_.at(0).reset();
  pastEveryBound();
  EXPECT_THAT(FollowingOffers(inTheService(second), Offers::kOfFloors), HasSubstr(taken));

  shadows_.at(1).reset();
  pastEveryBound();
  EXPECT_THAT(
      testing::RefusalOf(inTheService(first)),
      HasSubstr(testing::AcknowledgementOffered(C::kUid, "EMAIL", floor, restartedEmailRoot(1))));
  EXPECT_EQ(FollowingOffers(inTheService(first), Offers::kOfFloors), "");
}

// A shadow of a persistent device took and stored a restart of her e-mail
// chain under the service's acknowledgement of the floor the service holds,
// and went; its file did not: the next shadow of that device reopens it, and
// holds that root. Another root served to the service over the floor is
// refused whatever offers of floors the host follows, as while the first
// shadow was there.
TEST_F(RestartedSideChainRootsTest, ARootAShadowsFileStoredHoldsTheDeviceWhenTheNextOneReopensIt) {
  Verify(all_, member_.Answer()).Rethrow();
  const TempDir device;
  shadows_.push_back(NewWitnessedContext(device.str()));
  VerifyIn(*shadows_.back(), all_, member_.Answer()).Rethrow();
  const raradiver::v1::GetSigchainResponse first = RestartedEmailChain(member_, 1);
  const raradiver::v1::GetSigchainResponse second = RestartedEmailChain(member_, 2);
  ASSERT_EQ(FollowingOffers([&] { VerifyIn(*shadows_.back(), all_, first).Rethrow(); }), "");
  shadows_.back() = nullptr;
  shadows_.back() = NewWitnessedContext(device.str());
  EXPECT_THAT(FollowingOffers([&] { Verify(all_, second).Rethrow(); }, Offers::kOfFloors),
              HasSubstr("another restart was taken under the acknowledgement"));
}

// Two shadows of one persistent device open its file for the first time at
// once: the second all the way through, storing a restart of her e-mail
// chain there, while the first is between deciding whether its open makes
// the file and opening it. One of them made the file, the other found it:
// the first's open gives back nothing the second stored there, and another
// root served to the service over the floor is refused, as it is once both
// went and other users' acknowledgements went past every bound.
TEST_F(RestartedSideChainRootsTest, OfTwoFirstOpensOfADevicesFileAtOnceOneMadeIt) {
  Verify(all_, member_.Answer()).Rethrow();
  const TempDir device;
  const raradiver::v1::GetSigchainResponse first = RestartedEmailChain(member_, 1);
  const raradiver::v1::GetSigchainResponse second = RestartedEmailChain(member_, 2);
  std::unique_ptr<testing::WitnessedContext> overlapping;
  shadows_.push_back(NewWitnessedContext(device.str(), [&](testing::TestUserContext& opening) {
    opening.logger.ActAtLine("setDB: cache_dir", [&] {
      overlapping = NewWitnessedContext(device.str());
      VerifyIn(*overlapping, all_, member_.Answer()).Rethrow();
      EXPECT_EQ(FollowingOffers([&] { VerifyIn(*overlapping, all_, first).Rethrow(); }), "");
    });
  }));
  ASSERT_NE(overlapping, nullptr) << "the second open did not come between";
  const std::string taken = "another restart was taken under the acknowledgement";
  const auto another = [&] { Verify(all_, second).Rethrow(); };
  EXPECT_THAT(FollowingOffers(another, Offers::kOfFloors), HasSubstr(taken));
  overlapping = nullptr;
  shadows_.back() = nullptr;
  pushPastEveryBound(gctx().RestartsAcknowledged());
  EXPECT_THAT(FollowingOffers(another, Offers::kOfFloors), HasSubstr(taken));
}

// The same root, kept by whichever context has the file open: while none
// does, the service holds it (the file cannot be asked), and the next
// shadow to reopen the file takes it back, the service holding what it
// held before the restart. Once that shadow went and the index removed the
// file, no database of this device holds that root: the acknowledgement is
// the host's again, bounded as the untaken ones, and pushed out it is
// offered again.
TEST_F(RestartedSideChainRootsTest, ARootAShadowsFileStoredIsKeptWithTheFileUntilItIsRemoved) {
  Verify(all_, member_.Answer()).Rethrow();
  const TempDir device;
  const std::string file = AddShadowOfADeviceIn(device);
  const std::string floor = hexEncodeUnchecked(member_.sides.email.back().link_hash);
  const raradiver::v1::GetSigchainResponse first = RestartedEmailChain(member_, 1);
  const raradiver::v1::GetSigchainResponse second = RestartedEmailChain(member_, 2);
  AcknowledgedRestarts& held = gctx().RestartsAcknowledged();
  const size_t bytes = held.HeldBytesForTests();
  ASSERT_EQ(FollowingOffers([&] { VerifyIn(*shadows_.back(), all_, first).Rethrow(); }), "");
  EXPECT_EQ(held.HeldBytesForTests(), bytes) << "the shadow there keeps it";
  shadows_.back() = nullptr;
  EXPECT_GT(held.HeldBytesForTests(), bytes) << "given up while no context has the file";
  shadows_.back() = NewWitnessedContext(device.str());
  EXPECT_EQ(held.HeldBytesForTests(), bytes) << "the file's next context does not keep it";
  const std::string taken = "another restart was taken under the acknowledgement";
  EXPECT_THAT(FollowingOffers([&] { Verify(all_, second).Rethrow(); }, Offers::kOfFloors),
              HasSubstr(taken));

  shadows_.back() = nullptr;
  ASSERT_TRUE(RemoveAsTheIndex(file));
  pushPastEveryBound(held);
  EXPECT_THAT(
      testing::RefusalOf([&] { Verify(all_, first).Rethrow(); }),
      HasSubstr(testing::AcknowledgementOffered(C::kUid, "EMAIL", floor, restartedEmailRoot(1))));
}

// A persistent shadow stored a restart in its file, and the file went by
// another way than the index's removal: the host (or another process)
// removed it under the shadow, or once it went, found gone as the device's
// next shadow makes it anew or another device's shadow comes; or the index
// removed it as the shadow was going (its connection closed, the context
// not yet gone), or as its last connection closed, with nothing after to
// look (no keep, open or sweep). Once found gone, no
// database of this device holds that root: the acknowledgement is the
// host's again, bounded as the untaken ones, and pushed out it is offered
// again.
struct FileGoneElsewhere {
  const char* name;
  enum class By { kTheHost, kTheIndex } by;
  enum class When {
    kUnderItsShadow,       // its connection open
    kAsItsShadowWasGoing,  // its connection closed, the context not yet gone
    kOnceItsShadowWent,
  } when;
  // Where it is found gone.
  enum class Found {
    kAtItsLastClose,  // by nothing after: no keep, open or sweep
    kAsItsShadowGoes,
    kAsTheDevicesNextShadowMakesIt,
    kAsAnotherDevicesShadowComes,
  } found;
};

void PrintTo(const FileGoneElsewhere& c, std::ostream* out) { *out << c.name; }

class RestartedSideChainFileGoneTest : public RestartedSideChainRootsTest,
                                       public ::testing::WithParamInterface<FileGoneElsewhere> {
 protected:
  // How `file` goes at `when` (GetParam), if then.
  void Remove(FileGoneElsewhere::When when, const std::string& file) {
    const FileGoneElsewhere& c = GetParam();
    if (c.when != when) return;
    if (c.by == FileGoneElsewhere::By::kTheHost) {
      ASSERT_TRUE(std::filesystem::remove(file));
      return;
    }
    // The index's one removal, told as the index tells it; one a
    // connection holds goes as it closes.
    RemoveAsTheIndex(file);
  }
};

TEST_P(RestartedSideChainFileGoneTest, WhatTheFileStoredIsGivenBackOnceItIsFoundGone) {
  using When = FileGoneElsewhere::When;
  using Found = FileGoneElsewhere::Found;
  Verify(all_, member_.Answer()).Rethrow();
  const TempDir device;
  const std::string file = AddShadowOfADeviceIn(device);
  const std::string floor = hexEncodeUnchecked(member_.sides.email.back().link_hash);
  const raradiver::v1::GetSigchainResponse first = RestartedEmailChain(member_, 1);
  ASSERT_EQ(FollowingOffers([&] { VerifyIn(*shadows_.back(), all_, first).Rethrow(); }), "");

  Remove(When::kUnderItsShadow, file);
  if (GetParam().when == When::kAsItsShadowWasGoing) shadows_.back()->user.gctx.ClearDBConn();
  Remove(When::kAsItsShadowWasGoing, file);
  shadows_.back() = nullptr;
  Remove(When::kOnceItsShadowWent, file);
  switch (GetParam().found) {
    case Found::kAtItsLastClose:
    case Found::kAsItsShadowGoes:
      break;
    case Found::kAsTheDevicesNextShadowMakesIt:
      shadows_.back() = NewWitnessedContext(device.str());
      shadows_.back() = nullptr;
      break;
    case Found::kAsAnotherDevicesShadowComes: {
      const TempDir other;
      shadows_.back() = NewWitnessedContext(other.str());
      VerifyIn(*shadows_.back(), all_, member_.Answer()).Rethrow();
      shadows_.back() = nullptr;
      break;
    }
  }
  pushPastEveryBound(gctx().RestartsAcknowledged());
  EXPECT_THAT(
      testing::RefusalOf([&] { Verify(all_, first).Rethrow(); }),
      HasSubstr(testing::AcknowledgementOffered(C::kUid, "EMAIL", floor, restartedEmailRoot(1))));
}

using GoneBy = FileGoneElsewhere::By;
using GoneWhen = FileGoneElsewhere::When;
using FoundGone = FileGoneElsewhere::Found;

INSTANTIATE_TEST_SUITE_P(
    HowItWent, RestartedSideChainFileGoneTest,
    ::testing::Values(
        FileGoneElsewhere{"TheHostRemovedItUnderItsShadow", GoneBy::kTheHost,
                          GoneWhen::kUnderItsShadow, FoundGone::kAsItsShadowGoes},
        FileGoneElsewhere{"TheHostRemovedItThenTheDevicesNextShadowMadeItAnew", GoneBy::kTheHost,
                          GoneWhen::kOnceItsShadowWent, FoundGone::kAsTheDevicesNextShadowMakesIt},
        FileGoneElsewhere{"TheHostRemovedItThenAnotherDevicesShadowCame", GoneBy::kTheHost,
                          GoneWhen::kOnceItsShadowWent, FoundGone::kAsAnotherDevicesShadowComes},
        FileGoneElsewhere{"TheIndexRemovedItAsItsShadowWasGoing", GoneBy::kTheIndex,
                          GoneWhen::kAsItsShadowWasGoing, FoundGone::kAsItsShadowGoes},
        FileGoneElsewhere{"TheIndexRemovedItAsItsLastConnectionClosed", GoneBy::kTheIndex,
                          GoneWhen::kUnderItsShadow, FoundGone::kAsAnotherDevicesShadowComes},
        FileGoneElsewhere{"TheIndexRemovedItAsItsLastConnectionClosedWithNothingAfter",
                          GoneBy::kTheIndex, GoneWhen::kUnderItsShadow,
                          FoundGone::kAtItsLastClose}),
    [](const auto& info) { return std::string(info.param.name); });

// A persistent device's file is itself a link, to a file in another
// directory; a shadow of the device opens it and stores a restart of her
// e-mail chain there. Then the link is led elsewhere (to nothing, or to a
// file another shadow has open), and the index removes the device's file,
// the shadow goes, or the device's next shadow opens the link again. The
// shadow spoke of the file it opened: that file is never removed through the
// link, and still holds the root, so a context that opens it by its own
// path holds it too, and another root served to the service over the floor
// is refused, as it is once other users' acknowledgements went past every
// bound.
struct LinkLedElsewhere {
  const char* name;
  // Where the link leads once the shadow stored the root: still to the
  // file it opened, to nothing, or to a file another shadow has open.
  enum class To { kTheSameFile, kNothing, kAnotherShadowsFile } to;
  enum class Then {
    kTheIndexRemovesItThenTheShadowGoes,
    kTheShadowGoesThenTheIndexRemovesIt,
    kTheShadowGoesThenTheNextOpensTheLink,
  } then;
};

void PrintTo(const LinkLedElsewhere& c, std::ostream* out) { *out << c.name; }

class RestartedSideChainLinkedFileTest : public RestartedSideChainRootsTest,
                                         public ::testing::WithParamInterface<LinkLedElsewhere> {};

TEST_P(RestartedSideChainLinkedFileTest, TheFileTheLinkLedToAtOpenHoldsTheRoot) {
  using To = LinkLedElsewhere::To;
  using Then = LinkLedElsewhere::Then;
  const LinkLedElsewhere& c = GetParam();
  Verify(all_, member_.Answer()).Rethrow();
  const TempDir device, opened_dir, elsewhere_dir;
  // The device's file name, the same in any directory: its file there made
  // by a shadow that went.
  const std::string name = std::filesystem::path(AddShadowOfADeviceIn(opened_dir)).filename();
  shadows_.back() = nullptr;
  const std::string opened = opened_dir.str() + kPathSeparator + name;
  const std::string link = device.str() + kPathSeparator + name;
  const std::string elsewhere = elsewhere_dir.str() + kPathSeparator + name;
  std::filesystem::create_symlink(opened, link);
  shadows_.back() = NewWitnessedContext(device.str());
  VerifyIn(*shadows_.back(), all_, member_.Answer()).Rethrow();
  const raradiver::v1::GetSigchainResponse first = RestartedEmailChain(member_, 1);
  const raradiver::v1::GetSigchainResponse second = RestartedEmailChain(member_, 2);
  ASSERT_EQ(FollowingOffers([&] { VerifyIn(*shadows_.back(), all_, first).Rethrow(); }), "");

  std::unique_ptr<testing::WitnessedContext> beside;
  if (c.to == To::kAnotherShadowsFile) {
    beside = NewWitnessedContext(elsewhere_dir.str());
    VerifyIn(*beside, all_, member_.Answer()).Rethrow();
  }
  if (c.to != To::kTheSameFile) {
    ASSERT_TRUE(std::filesystem::remove(link));
    std::filesystem::create_symlink(elsewhere, link);
  }
  switch (c.then) {
    case Then::kTheIndexRemovesItThenTheShadowGoes:
      RemoveAsTheIndex(link);
      shadows_.back() = nullptr;
      break;
    case Then::kTheShadowGoesThenTheIndexRemovesIt:
      shadows_.back() = nullptr;
      RemoveAsTheIndex(link);
      break;
    case Then::kTheShadowGoesThenTheNextOpensTheLink:
      shadows_.back() = nullptr;
      shadows_.back() = NewWitnessedContext(device.str());
      shadows_.back() = nullptr;
      break;
  }
  beside = nullptr;
  if (c.to == To::kAnotherShadowsFile) RemoveAsTheIndex(elsewhere);
  EXPECT_TRUE(std::filesystem::exists(opened)) << "removed through the link";

  const std::string taken = "another restart was taken under the acknowledgement";
  const auto another = [&] { Verify(all_, second).Rethrow(); };
  shadows_.back() = NewWitnessedContext(opened_dir.str());
  EXPECT_THAT(FollowingOffers(another, Offers::kOfFloors), HasSubstr(taken));
  shadows_.back() = nullptr;
  pushPastEveryBound(gctx().RestartsAcknowledged());
  EXPECT_THAT(FollowingOffers(another, Offers::kOfFloors), HasSubstr(taken));
}

using LinkTo = LinkLedElsewhere::To;
using LinkThen = LinkLedElsewhere::Then;

INSTANTIATE_TEST_SUITE_P(
    Linked, RestartedSideChainLinkedFileTest,
    ::testing::Values(
        LinkLedElsewhere{"StillLedThereTheIndexRemovesItThenTheShadowGoes", LinkTo::kTheSameFile,
                         LinkThen::kTheIndexRemovesItThenTheShadowGoes},
        LinkLedElsewhere{"StillLedThereTheShadowGoesThenTheIndexRemovesIt", LinkTo::kTheSameFile,
                         LinkThen::kTheShadowGoesThenTheIndexRemovesIt},
        LinkLedElsewhere{"LedToNothingTheIndexRemovesItThenTheShadowGoes", LinkTo::kNothing,
                         LinkThen::kTheIndexRemovesItThenTheShadowGoes},
        LinkLedElsewhere{"LedToNothingTheShadowGoesThenTheNextOpensTheLink", LinkTo::kNothing,
                         LinkThen::kTheShadowGoesThenTheNextOpensTheLink},
        LinkLedElsewhere{"LedToAnotherShadowsFileTheShadowGoesThenTheIndexRemovesIt",
                         LinkTo::kAnotherShadowsFile,
                         LinkThen::kTheShadowGoesThenTheIndexRemovesIt},
        LinkLedElsewhere{"LedToAnotherShadowsFileTheShadowGoesThenTheNextOpensTheLink",
                         LinkTo::kAnotherShadowsFile,
                         LinkThen::kTheShadowGoesThenTheNextOpensTheLink}),
    [](const auto& info) { return std::string(info.param.name); });

// One device's file opened by two shadows under two spellings of its
// directory (through a linked directory, or a `..` past one), a restart of
// her e-mail chain stored through the first: the second's context holds the
// same file, so another root served to the service over the floor is
// refused while either is there, and once both went and other users'
// acknowledgements went past every bound.
struct TwoSpellings {
  const char* name;
  // Under a directory holding `in/deeper` and `link`, a link to `in/deeper`.
  const char* first;
  const char* second;
};

void PrintTo(const TwoSpellings& c, std::ostream* out) { *out << c.name; }

class RestartedSideChainTwoSpellingsTest : public RestartedSideChainRootsTest,
                                           public ::testing::WithParamInterface<TwoSpellings> {};

TEST_P(RestartedSideChainTwoSpellingsTest, ARootStoredThroughOneHoldsTheOther) {
  Verify(all_, member_.Answer()).Rethrow();
  const TempDir base;
  std::filesystem::create_directories(base.path() / "in" / "deeper");
  std::filesystem::create_directory_symlink(base.path() / "in" / "deeper", base.path() / "link");
  const raradiver::v1::GetSigchainResponse first = RestartedEmailChain(member_, 1);
  const raradiver::v1::GetSigchainResponse second = RestartedEmailChain(member_, 2);
  for (const char* spelled : {GetParam().first, GetParam().second}) {
    shadows_.push_back(NewWitnessedContext(base.str() + spelled));
    VerifyIn(*shadows_.back(), all_, member_.Answer()).Rethrow();
  }
  ASSERT_EQ(FollowingOffers([&] { VerifyIn(*shadows_.front(), all_, first).Rethrow(); }), "");
  const std::string taken = "another restart was taken under the acknowledgement";
  const auto another = [&] { Verify(all_, second).Rethrow(); };
  EXPECT_THAT(FollowingOffers(another, Offers::kOfFloors), HasSubstr(taken));
  for (std::unique_ptr<testing::WitnessedContext>& shadow : shadows_) {
    shadow = nullptr;
    pushPastEveryBound(gctx().RestartsAcknowledged());
    EXPECT_THAT(FollowingOffers(another, Offers::kOfFloors), HasSubstr(taken));
  }
}

INSTANTIATE_TEST_SUITE_P(Spellings, RestartedSideChainTwoSpellingsTest,
                         ::testing::Values(TwoSpellings{"ThroughALinkedDirectory", "/in/deeper",
                                                        "/link"},
                                           TwoSpellings{"PastALinkedDirectory", "/in", "/link/.."}),
                         [](const auto& info) { return std::string(info.param.name); });

// Shadows come and go over her e-mail floor the service holds, each taking
// and storing a restart from another root the host acknowledges as offered,
// in a database that goes with it. Acknowledgements, descriptors and threads
// come back to where the first shadow left them, N then 4N shadows on.
TEST_F(RestartedSideChainRootsTest, ShadowsGoingOverAcknowledgedRestartsComeBackToTheFirstRound) {
  Verify(all_, member_.Answer()).Rethrow();
  const auto round = [&](size_t r) {
    const std::unique_ptr<testing::WitnessedContext> shadow = NewWitnessedContext();
    VerifyIn(*shadow, all_, member_.Answer()).Rethrow();
    const raradiver::v1::GetSigchainResponse restarted =
        RestartedEmailChain(member_, static_cast<std::uint8_t>(r + 1));
    ASSERT_EQ(FollowingOffers([&] { VerifyIn(*shadow, all_, restarted).Rethrow(); }), "");
  };
  round(0);
  const size_t bytes = gctx().RestartsAcknowledged().HeldBytesForTests();
  const size_t descriptors = testing::OpenDescriptorCount();
  const size_t threads = testing::ThreadCount();
  testing::RunNThen4NRounds(3, round, [&](size_t) {
    EXPECT_EQ(gctx().RestartsAcknowledged().HeldBytesForTests(), bytes);
    EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
    EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
  });
}

// The host acknowledges tails of her e-mail chain past the bound, many this
// device never stored: beside the service and a shadow at her verified tail.
class RestartedSideChainBoundTest : public testing::FetchedUserTest {
 protected:
  using C = ForgedSideChains;

  RestartedSideChainBoundTest() {
    Verify(all_, member_.Answer()).Rethrow();
    VerifyIn(*shadow_, all_, member_.Answer()).Rethrow();
  }
  // Of her e-mail chain restarted from the first new root.
  void Acknowledge(const std::string& tail) {
    acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL", tail, restartedEmailRoot(1));
  }
  // `count` tails of her e-mail chain no context of this device stored; the
  // last one's bytes.
  std::string AcknowledgeOthers(size_t count) {
    std::string tail;
    for (size_t i = 0; i < count; ++i) {
      const std::string n = std::to_string(next_other_++);
      tail = std::string(32 - n.size(), 'o') + n;
      Acknowledge(hexEncodeUnchecked(tail));
    }
    return tail;
  }
  std::string LoadInTheService(const raradiver::v1::GetSigchainResponse& answer) {
    return testing::RefusalOf([&] { Verify(all_, answer).Rethrow(); });
  }

  const testing::AccountMember member_{C::kUid};
  const LoadUserArg all_ = testing::AllChains(C::kUid);
  const std::unique_ptr<testing::WitnessedContext> shadow_ = NewWitnessedContext();
  const std::string floor_ = hexEncodeUnchecked(member_.sides.email.back().link_hash);
  size_t next_other_ = 0;
};

// Past the bound the oldest acknowledgement goes, of a tail nothing was
// taken under: the refusal of the restart then offers its tail again, and
// acknowledged again it is taken.
TEST_F(RestartedSideChainBoundTest, PastTheBoundTheOldestAcknowledgementGoesAndIsOfferedAgain) {
  const raradiver::v1::GetSigchainResponse restarted = RestartedEmailChain(member_, 1);
  Acknowledge(floor_);
  AcknowledgeOthers(AcknowledgedRestarts::kTailsPerChain - 1);
  Acknowledge(floor_);  // held: no second one
  AcknowledgeOthers(1);
  EXPECT_THAT(LoadInTheService(restarted), HasSubstr(testing::AcknowledgementOffered(
                                               C::kUid, "EMAIL", floor_, restartedEmailRoot(1))));
  EXPECT_EQ(StoredTail(ChainType::EMAIL, C::kEmail), hexDecodeToString(floor_));
  Acknowledge(floor_);
  EXPECT_EQ(LoadInTheService(restarted), "");
}

// The service took and stored the restart, and then as many other users'
// restarts as are kept settled: the acknowledgement a shadow still at her
// old tail needs has gone. The shadow's load of that restart is refused,
// offering the tail again, and acknowledged again it takes the restart the
// service holds, and no other root: a way back, not a refusal for good.
TEST_F(RestartedSideChainBoundTest, ASettledAcknowledgementPushedOutIsOfferedToTheShadowAgain) {
  const raradiver::v1::GetSigchainResponse restarted = RestartedEmailChain(member_, 1);
  Acknowledge(floor_);
  ASSERT_EQ(LoadInTheService(restarted), "");
  for (size_t user = 0; user < AcknowledgedRestarts::kSettledPerDevice; ++user) {
    takeAcknowledgedRestart(gctx().RestartsAcknowledged(), acknowledgedUser(user), ChainType::EMAIL,
                            &gctx().RestartsAcknowledged(), true);
  }
  const auto inTheShadow = [&](const raradiver::v1::GetSigchainResponse& answer) {
    return testing::RefusalOf([&] { VerifyIn(*shadow_, all_, answer).Rethrow(); });
  };
  EXPECT_THAT(inTheShadow(restarted), HasSubstr(testing::AcknowledgementOffered(
                                          C::kUid, "EMAIL", floor_, restartedEmailRoot(1))));
  Acknowledge(floor_);
  EXPECT_THAT(inTheShadow(RestartedEmailChain(member_, 2)),
              HasSubstr("not found on current chain: EMAIL"));
  EXPECT_EQ(inTheShadow(restarted), "");
}

// A shadow took a restart under the service's acknowledgement of the floor,
// and the service has not loaded her since. However many tails the host
// acknowledges after it (every link of the old chain among them), the held
// bytes stay within the bound, the restart taken stays the only one this
// device takes, whatever other users' acknowledgements pass the device's
// bounds, and the old chain cut short is still a rollback.
TEST_F(RestartedSideChainBoundTest, TailsAcknowledgedInAnyNumberDropNoRestartTaken) {
  Acknowledge(floor_);
  EXPECT_EQ(testing::RefusalOf(
                [&] { VerifyIn(*shadow_, all_, RestartedEmailChain(member_, 1)).Rethrow(); }),
            "");
  for (const testing::ForgedLink& link : member_.sides.email) {
    Acknowledge(hexEncodeUnchecked(link.link_hash));
  }
  AcknowledgeOthers(4 * AcknowledgedRestarts::kTailsPerChain);
  EXPECT_LE(gctx().RestartsAcknowledged().HeldBytesForTests(),
            std::string(C::kUid).size() + AcknowledgedRestarts::kTailsPerChain * 3 * 32);
  // Nor do other users' past the device's bounds, taken and settled or not.
  for (size_t user = 0; user < 2 * AcknowledgedRestarts::kUntakenPerDevice; ++user) {
    ASSERT_TRUE(gctx().RestartsAcknowledged().Acknowledge(acknowledgedUser(user), ChainType::EMAIL,
                                                          "tail", "root"));
    takeAcknowledgedRestart(gctx().RestartsAcknowledged(), acknowledgedUser(user),
                            ChainType::ACCOUNT, &gctx().RestartsAcknowledged(), true);
  }

  raradiver::v1::GetSigchainResponse cut = member_.Answer();
  cut.clear_email_chain();
  testing::AddLinks(cut.mutable_email_chain(), member_.sides.email, 0,
                    member_.sides.email.size() - 1);
  EXPECT_THAT(LoadInTheService(cut), HasSubstr("not found on current chain: EMAIL"));
  EXPECT_THAT(LoadInTheService(RestartedEmailChain(member_, 2)),
              HasSubstr("another restart was taken under the acknowledgement"));
  EXPECT_EQ(LoadInTheService(RestartedEmailChain(member_, 1)), "");
}

// While a commit under way holds each acknowledgement held for the chain,
// another is refused, saying why, and drops none of them; once one commit
// ended it is taken in the place of the one that commit gave back.
TEST_F(RestartedSideChainBoundTest, AnAcknowledgementWhileCommitsHoldEveryOneHeldIsRefused) {
  AcknowledgedRestarts& held = gctx().RestartsAcknowledged();
  const std::string root = testing::ForgeEmailChain(C::kEmail, C::kUid, 1).front().link_hash;
  std::vector<AcknowledgedRestarts::Restart> taken;
  for (size_t i = 0; i < AcknowledgedRestarts::kTailsPerChain; ++i) {
    taken.push_back({&held, UserID(C::kUid), ChainType::EMAIL, AcknowledgeOthers(1), root,
                     member_.sides.email.front().link_hash,
                     &shadow_->user.gctx.RestartsAcknowledged()});
  }
  ASSERT_EQ(AcknowledgedRestarts::TakeAll(taken), std::nullopt);
  EXPECT_THAT(
      testing::RefusalOf([&] { Acknowledge(floor_); }),
      AllOf(HasSubstr("is being taken by a load under way"), HasSubstr("nothing acknowledged")));
  for (const AcknowledgedRestarts::Restart& restart : taken) {
    EXPECT_TRUE(held.Acknowledges(restart.owner, restart.type, restart.stored_tail));
  }
  AcknowledgedRestarts::GiveBack(taken.front(), false);
  EXPECT_EQ(testing::RefusalOf([&] { Acknowledge(floor_); }), "");
  EXPECT_FALSE(held.Acknowledges(UserID(C::kUid), ChainType::EMAIL, taken.front().stored_tail));
  for (size_t i = 1; i < taken.size(); ++i) AcknowledgedRestarts::GiveBack(taken[i], false);
}

// A shadow takes a restart under the service's acknowledgement, which leaves
// the service's own floor at the old tail. The key server then serves
// another restart from another root to the service's own loads or to a
// second shadow's: each is refused, for an acknowledgement takes one
// restart, and this device never holds two chains for one user. The restart
// the first shadow took loads in each. So it does when the first shadow's
// write of the record was refused after the restart's tail: that tail is
// committed as the scope ends, and it is the shadow's floor.
class RestartedSideChainOneRestartTest : public testing::FetchedUserTest,
                                         public ::testing::WithParamInterface<bool> {
 protected:
  bool RecordWriteRefused() const { return GetParam(); }
};

TEST_P(RestartedSideChainOneRestartTest, AnAcknowledgementTakesOneRestartInEveryContext) {
  using C = ForgedSideChains;
  const testing::AccountMember member(C::kUid);
  const LoadUserArg all = testing::AllChains(C::kUid);
  Verify(all, member.Answer()).Rethrow();
  const std::unique_ptr<testing::WitnessedContext> first = NewWitnessedContext();
  const std::unique_ptr<testing::WitnessedContext> second = NewWitnessedContext();
  VerifyIn(*first, all, member.Answer()).Rethrow();
  VerifyIn(*second, all, member.Answer()).Rethrow();
  const auto restartedFrom = [&](std::uint8_t root) { return RestartedEmailChain(member, root); };
  acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL",
                              hexEncodeUnchecked(member.sides.email.back().link_hash),
                              restartedEmailRoot(1));
  {
    std::optional<testing::KVRowWriteRefusal> refused;
    if (RecordWriteRefused()) {
      refused.emplace(first->user.gctx, localstorage::KVStoreCache,
                      StoredUserChainStateKey(C::kUid));
    }
    const std::string refusal =
        testing::RefusalOf([&] { VerifyIn(*first, all, restartedFrom(1)).Rethrow(); });
    EXPECT_EQ(refusal.empty(), !RecordWriteRefused()) << refusal;
  }

  const struct {
    const char* name;
    std::function<void(const raradiver::v1::GetSigchainResponse&)> load;
  } contexts[] = {
      {"TheService", [&](const auto& answer) { Verify(all, answer).Rethrow(); }},
      {"AnotherShadow", [&](const auto& answer) { VerifyIn(*second, all, answer).Rethrow(); }},
  };
  for (const auto& context : contexts) {
    SCOPED_TRACE(context.name);
    EXPECT_THAT(testing::RefusalOf([&] { context.load(restartedFrom(2)); }),
                AllOf(HasSubstr("not found on current chain: EMAIL"),
                      HasSubstr("another restart was taken under the acknowledgement")));
  }
  for (const auto& context : contexts) {
    SCOPED_TRACE(context.name);
    EXPECT_EQ(testing::RefusalOf([&] { context.load(restartedFrom(1)); }), "");
  }
}

INSTANTIATE_TEST_SUITE_P(HowTheFirstTakeEnded, RestartedSideChainOneRestartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "RecordWriteRefused" : "Stored");
                         });

// The owner's verified record, which holds the root of the account chain, no
// longer reads (damaged, or set aside by a read) when the key server cuts the
// chain short after the host acknowledged a restart over its stored tail. A
// record that cannot be read may hold the root of the chain in hand: the
// answer is no proven restart and is refused as a rollback, saying why the
// acknowledgement did not take.
class RestartedSideChainUnreadableRecordTest : public testing::FetchedUserTest {
 protected:
  using Bytes = std::vector<uint8_t>;
  localstorage::Permanent permanent_{&gctx()};
  localstorage::Cache cache_{&gctx()};
  const SigchainStorage storage_{&gctx()};
};

TEST_F(RestartedSideChainUnreadableRecordTest, AChainCutShortIsNoRestartWhileARecordCannotBeRead) {
  using C = ForgedSideChains;
  const testing::AccountMember member(C::kUid);
  const LoadUserArg all = testing::AllChains(C::kUid);
  const std::string key = "us_" + std::string(C::kUid);
  const raradiver::v1::GetSigchainResponse cut =
      member.AnswerAtAccountSeqno(member.sides.account.size() - 1);
  const struct {
    const char* name;
    std::function<Bytes(Bytes)> damage;
  } kDamages[] = {
      {"CutShort", [](Bytes record) { return Bytes(record.begin(), record.begin() + 8); }},
      {"Garbled",
       [](Bytes record) {
         for (size_t i = 1; i < record.size(); ++i) record[i] ^= 0xff;
         return record;
       }},
  };
  for (const auto& damage : kDamages) {
    for (const bool set_aside : {false, true}) {
      SCOPED_TRACE(std::string(damage.name) + (set_aside ? "/SetAside" : ""));
      for (const std::string& row : cache_.KeysWithPrefix(ctx(), "us_")) cache_.Delete(ctx(), row);
      for (const std::string& row : permanent_.KeysWithPrefix(ctx(), "tail_")) {
        permanent_.Delete(ctx(), row);
      }
      Verify(all, member.Answer()).Rethrow();
      const std::optional<std::string> verified = StoredTail(ChainType::ACCOUNT, C::kAccountId);
      ASSERT_TRUE(verified.has_value());
      Bytes record;
      ASSERT_TRUE(cache_.Get(ctx(), key, &record));
      cache_.Set(ctx(), key, damage.damage(record));
      if (set_aside) {
        user_sigchain::State read{client::UserChainState()};
        EXPECT_FALSE(storage_.FetchUser(ctx(), UserID(C::kUid), &read));
      }
      for (const bool acknowledged : {false, true}) {
        if (acknowledged) {
          // Naming the root the chain cut short still starts from.
          acknowledge_restarted_chain(gctx(), UserID(C::kUid), "ACCOUNT",
                                      hexEncodeUnchecked(*verified),
                                      hexEncodeUnchecked(member.sides.account.front().link_hash));
        }
        EXPECT_THAT(testing::RefusalOf([&] { Verify(all, cut).Rethrow(); }),
                    AllOf(HasSubstr("not found on current chain: ACCOUNT"),
                          HasSubstr(acknowledged ? "acknowledged over this stored tail is not "
                                                   "taken: a verified record on this device"
                                                 : "")));
      }
      EXPECT_EQ(StoredTail(ChainType::ACCOUNT, C::kAccountId), verified);
    }
  }
}

// The owner's record was set aside (it did not read) and a full reload
// stored it afresh: the host has done all the library offers to mend it, and
// a genuine restart it acknowledges must then be taken. The copy set aside
// stays, and no call drops or reviews it.
TEST_F(RestartedSideChainUnreadableRecordTest,
       AGenuineRestartIsTakenOnceTheOwnersRecordIsStoredAfresh) {
  using C = ForgedSideChains;
  const testing::AccountMember member(C::kUid);
  const LoadUserArg all = testing::AllChains(C::kUid);
  const std::string key = "us_" + std::string(C::kUid);
  Verify(all, member.Answer()).Rethrow();
  Bytes record;
  ASSERT_TRUE(cache_.Get(ctx(), key, &record));
  cache_.Set(ctx(), key, Bytes(record.begin(), record.begin() + 8));
  user_sigchain::State read{client::UserChainState()};
  EXPECT_FALSE(storage_.FetchUser(ctx(), UserID(C::kUid), &read));
  EXPECT_EQ(testing::RefusalOf([&] { Verify(all, member.Answer()).Rethrow(); }), "");
  ASSERT_TRUE(storage_.FetchUser(ctx(), UserID(C::kUid), &read));

  acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL",
                              hexEncodeUnchecked(member.sides.email.back().link_hash),
                              restartedEmailRoot(1));
  EXPECT_EQ(testing::RefusalOf([&] { Verify(all, RestartedEmailChain(member, 1)).Rethrow(); }), "");
}

// What lies beside the owner's record when the host acknowledges a restart
// of the e-mail chain over its stored tail: a copy set aside, a copy under
// another user's key, with or without the owner's verified record readable.
// A record that cannot be read, or is another user's, may hold the root the
// chain in hand starts from unless a verified record that reads holds the
// floor: only then is a genuine restart taken, and a chain cut short never.
// A refusal offers the host an acknowledgement only where one would take.
struct BesideTheRecord {
  const char* name;
  // Leaves the stored records so, the owner's record readable or not.
  std::function<void(const std::shared_ptr<Context>&, const SigchainStorage&, localstorage::Cache&,
                     const std::function<void()>& reload)>
      leave;
  bool readable;
  // Whether the owner's record, when it reads, still holds the e-mail chain
  // up to the floor.
  bool holds_the_floor = true;
};

void PrintTo(const BesideTheRecord& beside, std::ostream* out) { *out << beside.name; }

class RestartedSideChainRecordBesideTest : public RestartedSideChainUnreadableRecordTest,
                                           public ::testing::WithParamInterface<BesideTheRecord> {};

TEST_P(RestartedSideChainRecordBesideTest, OnlyAGenuineRestartOverAReadableRecordIsTaken) {
  using C = ForgedSideChains;
  const testing::AccountMember member(C::kUid);
  const LoadUserArg all = testing::AllChains(C::kUid);
  Verify(all, member.Answer()).Rethrow();
  GetParam().leave(ctx(), storage_, cache_, [&] { Verify(all, member.Answer()).Rethrow(); });
  user_sigchain::State read{client::UserChainState()};
  ASSERT_EQ(storage_.FetchUser(ctx(), UserID(C::kUid), &read), GetParam().readable);
  const std::optional<std::string> verified = StoredTail(ChainType::EMAIL, C::kEmail);
  ASSERT_TRUE(verified.has_value());
  ASSERT_GE(member.sides.email.size(), 2U);
  raradiver::v1::GetSigchainResponse cut = member.Answer();
  cut.clear_email_chain();
  testing::AddLinks(cut.mutable_email_chain(), member.sides.email, 0,
                    member.sides.email.size() - 1);
  const bool takes = GetParam().readable && GetParam().holds_the_floor;

  // Before the acknowledgement: only a chain it would take is offered one.
  const std::string offered = "(AcknowledgeRestartedChain: user " + std::string(C::kUid);
  const std::string no_restart = "the chain in hand is no restart an acknowledgement would take";
  EXPECT_THAT(testing::RefusalOf([&] { Verify(all, cut).Rethrow(); }),
              AllOf(HasSubstr(no_restart), Not(HasSubstr(offered))));
  EXPECT_THAT(testing::RefusalOf([&] { Verify(all, RestartedEmailChain(member, 1)).Rethrow(); }),
              HasSubstr(takes ? offered : no_restart));

  acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL", hexEncodeUnchecked(*verified),
                              restartedEmailRoot(1));
  const std::string refused = "acknowledged over this stored tail is not taken";
  EXPECT_THAT(testing::RefusalOf([&] { Verify(all, cut).Rethrow(); }),
              AllOf(HasSubstr("not found on current chain: EMAIL"), HasSubstr(refused)));
  EXPECT_EQ(StoredTail(ChainType::EMAIL, C::kEmail), verified);

  const std::string restart =
      testing::RefusalOf([&] { Verify(all, RestartedEmailChain(member, 1)).Rethrow(); });
  if (takes) {
    EXPECT_EQ(restart, "");
    EXPECT_NE(StoredTail(ChainType::EMAIL, C::kEmail), verified);
  } else {
    EXPECT_THAT(restart, AllOf(HasSubstr("not found on current chain: EMAIL"), HasSubstr(refused)));
    EXPECT_EQ(StoredTail(ChainType::EMAIL, C::kEmail), verified);
  }
}

// The owner's record cut short, then read, which sets it aside.
void setTheOwnersRecordAside(const SigchainStorage& storage, localstorage::Cache& cache,
                             const std::shared_ptr<Context>& ctx) {
  const std::string key = "us_" + std::string(ForgedSideChains::kUid);
  std::vector<uint8_t> record;
  ASSERT_TRUE(cache.Get(ctx, key, &record));
  cache.Set(ctx, key, std::vector<uint8_t>(record.begin(), record.begin() + 8));
  user_sigchain::State read{client::UserChainState()};
  EXPECT_FALSE(storage.FetchUser(ctx, UserID(ForgedSideChains::kUid), &read));
}

// The owner's record copied under another user's key, where it parses as
// another user's record; the owner's own removed when `alone`.
void copyTheOwnersRecordToAnotherUser(localstorage::Cache& cache,
                                      const std::shared_ptr<Context>& ctx, bool alone) {
  const std::string key = "us_" + std::string(ForgedSideChains::kUid);
  std::vector<uint8_t> record;
  ASSERT_TRUE(cache.Get(ctx, key, &record));
  cache.Set(ctx, "us_user-2", record);
  if (alone) cache.Delete(ctx, key);
}

// The owner's verified record gone from the cache, or stored again without
// the e-mail chain: no record that reads holds the floor, so none shows what
// root the chain in hand may not start from.
void removeTheOwnersRecord(localstorage::Cache& cache, const std::shared_ptr<Context>& ctx) {
  cache.Delete(ctx, "us_" + std::string(ForgedSideChains::kUid));
}

void storeTheOwnersRecordWithoutTheEmailChain(const SigchainStorage& storage,
                                              const std::shared_ptr<Context>& ctx) {
  const UserID owner(ForgedSideChains::kUid);
  user_sigchain::State record{client::UserChainState()};
  ASSERT_TRUE(storage.FetchUser(ctx, owner, &record));
  record.MutableOtherChains().clear_email_chain();
  storage.StoreUser(ctx, owner, record);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RestartedSideChainRecordBesideTest,
    ::testing::Values(
        BesideTheRecord{"ACopySetAsideThenTheRecordStoredAfresh",
                        [](const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                           localstorage::Cache& cache, const std::function<void()>& reload) {
                          setTheOwnersRecordAside(storage, cache, ctx);
                          reload();
                        },
                        true},
        BesideTheRecord{"ACopySetAsideAndNeverReplaced",
                        [](const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                           localstorage::Cache& cache, const std::function<void()>&) {
                          setTheOwnersRecordAside(storage, cache, ctx);
                        },
                        false},
        BesideTheRecord{"ACopyOfAnotherUsersRecordBesideTheOwners",
                        [](const std::shared_ptr<Context>& ctx, const SigchainStorage&,
                           localstorage::Cache& cache, const std::function<void()>&) {
                          copyTheOwnersRecordToAnotherUser(cache, ctx, false);
                        },
                        true},
        BesideTheRecord{"ACopyOfAnotherUsersRecordAlone",
                        [](const std::shared_ptr<Context>& ctx, const SigchainStorage&,
                           localstorage::Cache& cache, const std::function<void()>&) {
                          copyTheOwnersRecordToAnotherUser(cache, ctx, true);
                        },
                        false},
        BesideTheRecord{"TheOwnersRecordRemoved",
                        [](const std::shared_ptr<Context>& ctx, const SigchainStorage&,
                           localstorage::Cache& cache,
                           const std::function<void()>&) { removeTheOwnersRecord(cache, ctx); },
                        false},
        BesideTheRecord{"TheOwnersRecordWithoutTheEmailChain",
                        [](const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                           localstorage::Cache&, const std::function<void()>&) {
                          storeTheOwnersRecordWithoutTheEmailChain(storage, ctx);
                        },
                        true, false}),
    [](const ::testing::TestParamInfo<BesideTheRecord>& info) {
      return std::string(info.param.name);
    });

// A link of a chain this device never verified.
raradiver::v1::LinkHash anotherLink() {
  raradiver::v1::LinkHash hash;
  hash.set_hash(testing::ForgeEmailChain(ForgedSideChains::kEmail, ForgedSideChains::kUid, 3)
                    .back()
                    .link_hash);
  return hash;
}

// Alice verified in the service and in a shadow, and the host's
// acknowledgement in the service of a restart of her e-mail chain. A
// restart is committed in a shadow as its load commits it once its checks
// passed: straight through the commit, so what the shadow stores between
// its load's checks and its commit is set by the row.
class RestartedSideChainShadowCommitFixture : public testing::FetchedUserTest {
 protected:
  using C = ForgedSideChains;

  RestartedSideChainShadowCommitFixture() {
    Verify(all_, member_.Answer()).Rethrow();
    unwitnessed_.OpenDatabaseInMemory();
  }

  std::unique_ptr<testing::WitnessedContext> NewShadow() {
    std::unique_ptr<testing::WitnessedContext> shadow = NewWitnessedContext();
    VerifyIn(*shadow, all_, member_.Answer()).Rethrow();
    return shadow;
  }
  // Restarted from `root`.
  void AcknowledgeTheEmailTail(std::uint8_t root) {
    acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL",
                                hexEncodeUnchecked(member_.sides.email.back().link_hash),
                                restartedEmailRoot(root));
  }
  // Her chains with the e-mail chain restarted from `root`, as a context
  // holding no floor verifies them.
  std::shared_ptr<User> Restarted(std::uint8_t root) {
    testing::WitnessedContext fresh(unwitnessed_.gctx, kOwn);
    const testing::Verified verified = VerifyIn(fresh, all_, RestartedEmailChain(member_, root));
    verified.Rethrow();
    return verified.user;
  }
  // The refusal of the commit of `user` in `shadow`; "" when it stored it.
  static std::string CommitIn(testing::WitnessedContext& shadow, const User& user) {
    return testing::RefusalOf([&] {
      const SigchainStorage storage(&shadow.user.gctx);
      VerifiedUserCommit commit(shadow.user.ctx, storage, UserID(C::kUid));
      commit.Store(*user.CloneState(), {user.AccountChain(), user.ADNChain(), user.EmailChain()});
    });
  }
  std::string LoadInTheService(std::uint8_t root) {
    return testing::RefusalOf([&] { Verify(all_, RestartedEmailChain(member_, root)).Rethrow(); });
  }

  const testing::AccountMember member_{C::kUid};
  const LoadUserArg all_ = testing::AllChains(C::kUid);
  // Whose context is the floor witness of none.
  testing::TestUserContext unwitnessed_{kOwn};
};

// A shadow's commit of a restart from a root the host acknowledged, another
// than the genuine one, is refused by the shadow's own floor once the
// witness's check passed: what the shadow stored since its load's checks
// (her record without the e-mail chain, another e-mail tail, a later account
// tail) no longer lets it through. A commit refused takes nothing under the
// service's acknowledgement, so once the host acknowledges the genuine root
// over that tail the restart the service loads next is taken.
struct MovedSinceTheChecks {
  const char* name;
  std::function<void(const std::shared_ptr<Context>&, const SigchainStorage&)> move;
  const char* refusal;
};

void PrintTo(const MovedSinceTheChecks& moved, std::ostream* out) { *out << moved.name; }

class RestartedSideChainShadowCommitTest
    : public RestartedSideChainShadowCommitFixture,
      public ::testing::WithParamInterface<MovedSinceTheChecks> {};

TEST_P(RestartedSideChainShadowCommitTest, ACommitTheShadowsOwnFloorRefusesTakesNothing) {
  const std::unique_ptr<testing::WitnessedContext> shadow = NewShadow();
  AcknowledgeTheEmailTail(2);
  const std::shared_ptr<User> hostile = Restarted(2);
  GetParam().move(shadow->user.ctx, SigchainStorage(&shadow->user.gctx));
  EXPECT_THAT(CommitIn(*shadow, *hostile), HasSubstr(GetParam().refusal));

  AcknowledgeTheEmailTail(1);
  EXPECT_EQ(LoadInTheService(1), "");
  EXPECT_THAT(LoadInTheService(2), HasSubstr("not found on current chain: EMAIL"));
}

INSTANTIATE_TEST_SUITE_P(
    Moved, RestartedSideChainShadowCommitTest,
    ::testing::Values(MovedSinceTheChecks{"HerRecordWithoutTheEmailChain",
                                          [](const std::shared_ptr<Context>& ctx,
                                             const SigchainStorage& storage) {
                                            storeTheOwnersRecordWithoutTheEmailChain(storage, ctx);
                                          },
                                          "acknowledged over this stored tail is not taken"},
                      MovedSinceTheChecks{
                          "AnotherEmailTail",
                          [](const std::shared_ptr<Context>& ctx, const SigchainStorage& storage) {
                            storage.StoreTail(ctx, ChainType::EMAIL, ForgedSideChains::kEmail,
                                              anotherLink());
                          },
                          "not found on current chain: EMAIL"},
                      MovedSinceTheChecks{
                          "ALaterAccountTail",
                          [](const std::shared_ptr<Context>& ctx, const SigchainStorage& storage) {
                            storage.StoreTail(ctx, ChainType::ACCOUNT, ForgedSideChains::kAccountId,
                                              anotherLink());
                          },
                          "not found on current chain: ACCOUNT"}),
    [](const ::testing::TestParamInfo<MovedSinceTheChecks>& info) {
      return std::string(info.param.name);
    });

// Two shadows commit restarts from two roots at once under the one
// acknowledgement, each holding the floor's witness: whichever comes first,
// the root the host named is taken and the other refused (as one from
// another root, or as another restart taken), and the service then takes
// only the one taken.
class RestartedSideChainShadowCommitThreadsTest : public RestartedSideChainShadowCommitFixture {};

TEST_F(RestartedSideChainShadowCommitThreadsTest, TwoShadowsCommittingTwoRestartsAtOnceTakeOne) {
  const std::unique_ptr<testing::WitnessedContext> shadows[] = {NewShadow(), NewShadow()};
  AcknowledgeTheEmailTail(1);
  const std::shared_ptr<User> restarts[] = {Restarted(1), Restarted(2)};
  std::string refusals[2];
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] { refusals[i] = CommitIn(*shadows[i], *restarts[i]); });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(refusals[0], "");
  EXPECT_THAT(refusals[1], HasSubstr("not found on current chain: EMAIL"));
  EXPECT_THAT(LoadInTheService(2),
              HasSubstr("another restart was taken under the acknowledgement"));
  EXPECT_EQ(LoadInTheService(1), "");
}

}  // namespace
}  // namespace jexobase
