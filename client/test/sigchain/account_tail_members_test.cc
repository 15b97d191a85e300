// The account chain's tail record is written by the loads of every member of
// the account, and each member's verified record attaches the account chain
// as that member's load left it. When the tail record holds no tail at all,
// the loaded member's own record may lag behind it, or be missing, while
// another member's record on this device still proves where the chain stood.
// A rolled-back account chain is refused against that proof, and the
// genuine chain loads again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chain_type.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_sigchain_state.h"
#include "support/kv_row_write_refusal.h"
#include "support/sql_statement_count.h"

namespace jexobase {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using C = testing::ForgedSideChains;
using testing::RefusalOf;

// The other member the account's membership chain adds.
const std::string kOther = "user-22";

// Bytes under the account tail's key that hold no tail and name no link.
struct NoTail {
  const char* name;
  std::function<Bytes(const Bytes& a_user_record)> make;
};

const NoTail kNoTails[] = {
    {"Empty", [](const Bytes&) { return Bytes{}; }},
    {"SchemaByteAlone", [](const Bytes&) { return Bytes{1}; }},
    {"AnotherRecordsBytes", [](const Bytes& record) { return record; }},
};

class AccountTailMembersTest : public testing::FetchedUserTest {
 protected:
  const std::string kTailKey = "tail_-" + std::to_string(static_cast<int>(ChainType::ACCOUNT)) +
                               "-" + std::string(C::kAccountId);

  std::optional<Bytes> Row(const localstorage::SQLiteKVStore& table, const std::string& key) {
    Bytes value;
    if (!table.Get(ctx(), key, &value)) return std::nullopt;
    return value;
  }
  testing::Verified Load(size_t account_seqno) {
    return Verify(testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(account_seqno));
  }
  testing::Verified LoadGenuine() { return Load(member_.sides.account.size()); }
  // Nothing of the account's members on this device.
  void Forget() {
    for (const std::string& uid : {std::string(C::kUid), kOther}) cache_.Delete(ctx(), "us_" + uid);
    permanent_.Delete(ctx(), kTailKey);
    permanent_.Delete(ctx(), kTailKey + ".unreadable");
  }

  // The genuine chain loads, after at most one refused load that rebuilds
  // the tail record from it.
  void ExpectTheGenuineChainLoadsAgain() {
    const std::string first = RefusalOf([&] { LoadGenuine().Rethrow(); });
    if (first.empty()) return;
    EXPECT_THAT(first, HasSubstr("rebuilt from this answer"));
    EXPECT_EQ(RefusalOf([&] { LoadGenuine().Rethrow(); }), "");
  }

  // This device's verified record of the other member, attaching the
  // account chain where the member's record now holds it: what the other
  // member's own load stored, before it stored the account tail.
  void StoreTheOtherMembersRecordAsTheMembersIs() {
    user_sigchain::State record{client::UserChainState()};
    ASSERT_TRUE(storage_.FetchUser(ctx(), UserID(C::kUid), &record));
    client::UserChainState other = record.GetState();
    other.mutable_user_id()->set_uid(kOther);
    storage_.StoreUser(ctx(), UserID(kOther), user_sigchain::State(other));
  }

  // The other member's load left the account chain at its latest link;
  // this member's record stays at `behind`.
  // The other member's record comes back only after the lagging load, which
  // it would otherwise refuse as a rollback.
  void LagBehindTheOtherMember(size_t behind) {
    LoadGenuine().Rethrow();
    StoreTheOtherMembersRecordAsTheMembersIs();
    const std::optional<Bytes> others = Row(cache_, "us_" + kOther);
    ASSERT_TRUE(others);
    for (const std::string& uid : {std::string(C::kUid), kOther}) cache_.Delete(ctx(), "us_" + uid);
    permanent_.Delete(ctx(), kTailKey);
    Load(behind).Rethrow();
    cache_.Set(ctx(), "us_" + kOther, *others);
    raradiver::v1::LinkHash latest;
    latest.set_hash(member_.sides.account.back().link_hash);
    storage_.StoreTail(ctx(), ChainType::ACCOUNT, C::kAccountId, latest);
  }

  testing::AccountMember member_{C::kUid};
  localstorage::Permanent permanent_{&gctx()};
  localstorage::Cache cache_{&gctx()};
  const SigchainStorage storage_{&gctx()};
};

// The member's record lags one account link behind the other member's; the
// tail record is then lost. An answer cut back to the lagging record is a
// rollback the other member's record proves: it is refused however often it
// comes, never taken after one refusal, and the genuine chain still loads.
TEST_F(AccountTailMembersTest, ARollbackToALaggingRecordIsRefusedAgainstAnotherMembersOnEveryLoad) {
  const size_t behind = member_.sides.account.size() - 1;
  for (const NoTail& no_tail : kNoTails) {
    SCOPED_TRACE(no_tail.name);
    Forget();
    LagBehindTheOtherMember(behind);
    permanent_.Set(ctx(), kTailKey,
                   no_tail.make(Row(cache_, "us_" + std::string(C::kUid)).value_or(Bytes{})));

    EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
    EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
    ExpectTheGenuineChainLoadsAgain();
    EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
  }
}

// The member was never loaded on this device; the other member's load
// stored the account tail, which is then lost. One damage, not two: the
// other member's record still proves where the chain stood, so the genuine
// chain loads (at most one refused load) and a rollback below it is refused.
TEST_F(AccountTailMembersTest, AFirstLoadOverALostTailIsHeldToAnotherMembersRecord) {
  const size_t behind = member_.sides.account.size() - 1;
  for (const NoTail& no_tail : kNoTails) {
    SCOPED_TRACE(no_tail.name);
    Forget();
    LoadGenuine().Rethrow();
    const Bytes record = Row(cache_, "us_" + std::string(C::kUid)).value_or(Bytes{});
    StoreTheOtherMembersRecordAsTheMembersIs();
    cache_.Delete(ctx(), "us_" + std::string(C::kUid));
    permanent_.Set(ctx(), kTailKey, no_tail.make(record));

    EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
    ExpectTheGenuineChainLoadsAgain();
    EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
  }
}

// Rounds of loss and rebuild: each rebuild keeps the lost bytes aside under
// one name, so the tables hold what the first round left, and the genuine
// chain loads at the end of every round.
TEST_F(AccountTailMembersTest, RoundsOfLostTailsLeaveTheTablesAsTheFirstLeftThem) {
  const size_t behind = member_.sides.account.size() - 1;
  LagBehindTheOtherMember(behind);
  const auto round = [&] {
    permanent_.Set(ctx(), kTailKey, Bytes{});
    RefusalOf([&] { LoadGenuine().Rethrow(); });
    EXPECT_EQ(RefusalOf([&] { LoadGenuine().Rethrow(); }), "");
  };
  round();
  const size_t tails = permanent_.KeysWithPrefix(ctx(), "tail_").size();
  const size_t records = cache_.KeysWithPrefix(ctx(), "").size();
  for (const size_t rounds : {size_t{4}, size_t{16}}) {
    for (size_t i = 0; i < rounds; ++i) round();
    EXPECT_EQ(permanent_.KeysWithPrefix(ctx(), "tail_").size(), tails) << rounds;
    EXPECT_EQ(cache_.KeysWithPrefix(ctx(), "").size(), records) << rounds;
  }
}

// The other member's record is the only one that proves the account chain's
// latest link, and it no longer reads when the tail record is lost. A record
// that cannot be read proves nothing either way: it may attach the chain past
// the lagging one, so an answer cut back to the lagging record is refused,
// as when the records cannot be listed, not taken after one refusal.
TEST_F(AccountTailMembersTest, Finding_AnUnreadableRecordAmongTheWitnessesDoesNotLowerTheFloor) {
  struct Damage {
    const char* name;
    std::function<Bytes(Bytes)> make;
  };
  const Damage kDamages[] = {
      {"CutShort", [](Bytes record) { return Bytes(record.begin(), record.begin() + 8); }},
      {"Garbled",
       [](Bytes record) {
         for (size_t i = 1; i < record.size(); ++i) record[i] ^= 0xff;
         return record;
       }},
      {"AnotherSchemaByte",
       [](Bytes record) {
         record[0] ^= 0x40;
         return record;
       }},
  };
  const size_t behind = member_.sides.account.size() - 1;
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    Forget();
    LagBehindTheOtherMember(behind);
    const std::optional<Bytes> others = Row(cache_, "us_" + kOther);
    ASSERT_TRUE(others);
    cache_.Set(ctx(), "us_" + kOther, damage.make(*others));
    permanent_.Set(ctx(), kTailKey, Bytes{});

    EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
    EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
  }
}

// A member's load verifies the account chain past the tail record, and the
// write of the account tail fails (a full disk) after its record was
// written. Either the commit left nothing behind, or the record it left is
// the floor of every member's load: an answer cut back below it, for a
// member whose record lags, is refused. (The fixture loads one member: the
// record the failed commit left is moved to the other member's name.)
TEST_F(AccountTailMembersTest, Finding_ACommitWhoseTailWriteFailedLeavesNoRecordAboveTheFloor) {
  const size_t behind = member_.sides.account.size() - 1;
  Forget();
  Load(behind).Rethrow();
  const std::optional<Bytes> lagging = Row(cache_, "us_" + std::string(C::kUid));
  ASSERT_TRUE(lagging);
  {
    const testing::KVRowWriteRefusal refused(gctx(), localstorage::KVStorePermanent, kTailKey);
    EXPECT_NE(RefusalOf([&] { LoadGenuine().Rethrow(); }), "") << "the failed write went unheard";
  }
  if (Row(cache_, "us_" + std::string(C::kUid)) == lagging) return;

  StoreTheOtherMembersRecordAsTheMembersIs();
  cache_.Set(ctx(), "us_" + std::string(C::kUid), *lagging);
  EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"))
      << "the record the failed commit left attaches the account chain past what loads are "
         "held to";
}

// Every statement of the fixture's database is counted from its opening.
class StoredUsersLoadCostTest : private testing::SqlStatementCount, public AccountTailMembersTest {
 protected:
  // Users of other accounts this device verified: each a record attaching
  // no side chain, and its user chain's tail.
  void StoreUnrelatedUsers(size_t from, size_t to) {
    user_sigchain::State record{client::UserChainState()};
    ASSERT_TRUE(storage_.FetchUser(ctx(), UserID(C::kUid), &record));
    for (size_t i = from; i < to; ++i) {
      const std::string uid = "unrelated-" + std::to_string(i);
      client::UserChainState state = record.GetState();
      state.mutable_user_id()->set_uid(uid);
      state.clear_other_chains();
      storage_.StoreUser(ctx(), UserID(uid), user_sigchain::State(state));
      raradiver::v1::LinkHash tail;
      tail.set_hash(std::string(32, static_cast<char>(i)) + uid);
      storage_.StoreTail(ctx(), ChainType::USER, uid, tail);
    }
  }
  // The key-value reads of one load.
  size_t ReadsOf(const std::function<void()>& load) {
    const size_t before = Holding("SELECT value FROM kv_store_");
    load();
    return Holding("SELECT value FROM kv_store_") - before;
  }
};

// A load's reads do not grow with the users of other accounts this device
// holds: not the first load of a member whose account's tail is already
// stored (its user and e-mail chains are new here), nor a member's load after
// another member moved the account chain past this member's record. Each is
// run once before it is counted, so a listing made once and kept is not.
TEST_F(StoredUsersLoadCostTest, Finding_ALoadsReadsDoNotGrowWithTheUsersOfOtherAccounts) {
  const size_t behind = member_.sides.account.size() - 1;
  const auto tailKey = [](ChainType type, const std::string& iden) {
    return "tail_-" + std::to_string(static_cast<int>(type)) + "-" + iden;
  };
  struct Load {
    const char* name;
    std::function<void()> before;
  };
  const Load kLoads[] = {
      {"AFirstLoadOfANewUser",
       [&] {
         LoadGenuine().Rethrow();
         cache_.Delete(ctx(), "us_" + std::string(C::kUid));
         permanent_.Delete(ctx(), tailKey(ChainType::USER, C::kUid));
         permanent_.Delete(ctx(), tailKey(ChainType::EMAIL, C::kEmail));
       }},
      {"ALoadBehindAnotherMember", [&] { LagBehindTheOtherMember(behind); }},
  };
  LoadGenuine().Rethrow();
  std::vector<size_t> first;
  size_t stored = 0;
  for (const size_t users : {size_t{8}, size_t{32}}) {
    StoreUnrelatedUsers(stored, users);
    stored = users;
    for (size_t i = 0; i < std::size(kLoads); ++i) {
      SCOPED_TRACE(std::string(kLoads[i].name) + " with " + std::to_string(users) + " other users");
      Forget();
      kLoads[i].before();
      LoadGenuine().Rethrow();
      kLoads[i].before();
      const size_t reads = ReadsOf([&] { LoadGenuine().Rethrow(); });
      if (first.size() < std::size(kLoads)) {
        first.push_back(reads);
      } else {
        EXPECT_EQ(reads, first[i]);
      }
    }
  }
}

}  // namespace
}  // namespace jexobase
