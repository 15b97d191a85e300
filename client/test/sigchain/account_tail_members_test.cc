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
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/chain_type.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/account_sigchain_state.h"
#include "sigchain/adn_sigchain_state.h"
#include "sigchain/email_sigchain_state.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_sigchain_state.h"
#include "support/kv_row_write_refusal.h"
#include "support/long_run_rounds.h"
#include "support/no_tail_records.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using C = testing::ForgedSideChains;
using testing::RefusalOf;

// The other member the account's membership chain adds.
const std::string kOther = "user-22";

using NoTail = testing::NoTailRecord;
using testing::TailRecordKey;
const auto& kNoTails = testing::kNoTailRecords;

class AccountTailMembersTest : public testing::FetchedUserTest {
 protected:
  const std::string kTailKey = TailRecordKey(ChainType::ACCOUNT, C::kAccountId);

  std::optional<Bytes> Row(const localstorage::SQLiteKVStore& table, const std::string& key) {
    Bytes value;
    if (!table.Get(ctx(), key, &value)) return std::nullopt;
    return value;
  }
  testing::Verified Load(size_t account_seqno) {
    return Verify(testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(account_seqno));
  }
  testing::Verified LoadGenuine() { return Load(member_.sides.account.size()); }
  // The genuine chain loaded in `shadow`; the refusal's text, empty for none.
  std::string LoadGenuineIn(testing::WitnessedContext& shadow) {
    return RefusalOf([&] {
      VerifyIn(shadow, testing::AllChains(C::kUid),
               member_.AnswerAtAccountSeqno(member_.sides.account.size()))
          .Rethrow();
    });
  }
  // The member's record one link behind the other member's, which holds the
  // account chain at its latest link: the tail that record witnesses.
  std::string WitnessBehindTheOtherMember() {
    const std::string witnessed = member_.sides.account.back().link_hash;
    Forget();
    LagBehindTheOtherMember(member_.sides.account.size() - 1);
    return witnessed;
  }
  // A tail record of the account chain that holds no tail.
  Bytes LostTailRecord() {
    return kNoTails[0].make(Row(cache_, "us_" + std::string(C::kUid)).value_or(Bytes{}));
  }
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
  void StoreTheOtherMembersRecordAsTheMembersIs(const std::string& uid = kOther) {
    user_sigchain::State record{client::UserChainState()};
    ASSERT_TRUE(storage_.FetchUser(ctx(), UserID(C::kUid), &record));
    client::UserChainState other = record.GetState();
    other.mutable_user_id()->set_uid(uid);
    storage_.StoreUser(ctx(), UserID(uid), user_sigchain::State(other));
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

  // A record of `uid` attaching the account chain as the member's record
  // does below link `at`, and another link at `at` as its tail: a fork the
  // server showed that member.
  void StoreARecordForkedAt(const std::string& uid, uint64_t at) {
    user_sigchain::State record{client::UserChainState()};
    ASSERT_TRUE(storage_.FetchUser(ctx(), UserID(C::kUid), &record));
    client::UserChainState forked = record.GetState();
    forked.mutable_user_id()->set_uid(uid);
    client::GenericChainState& chain =
        *forked.mutable_other_chains()->mutable_account_chain()->mutable_chain_state();
    ASSERT_LE(at, chain.seqno().seqno());
    auto& seen = *chain.mutable_seen_links();
    for (auto it = seen.begin(); it != seen.end();) {
      it = it->second.seqno() >= at ? seen.erase(it) : std::next(it);
    }
    for (uint64_t seqno = at; seqno <= chain.seqno().seqno(); ++seqno) {
      chain.mutable_link_hashes()->erase(seqno);
    }
    raradiver::v1::LinkHash fork;
    fork.set_hash(std::string(32, '\xf0'));
    (*chain.mutable_link_hashes())[at] = fork;
    seen[fork.hash()].set_seqno(at);
    *chain.mutable_tail_hash() = fork;
    chain.mutable_seqno()->set_seqno(at);
    storage_.StoreUser(ctx(), UserID(uid), user_sigchain::State(forked));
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

// A shadow's context, its database in memory, loads the member for the
// first time: it is held to what this device's database holds as that
// database's own loads are, read only. With the account tail lost there and
// the member's record lagging, the other member's record is the floor: an
// answer cut back to the lagging record is refused, and mends nothing. The
// genuine chain loads in the shadow once the tail is gone. Over a damaged
// tail record the shadow's load mends it as the witness's own load would:
// the first genuine answer is refused and rebuilds the record from the
// tail of the record that witnessed it (the answer came through a peer:
// only what this device's own loads verified is written there), the lost
// bytes kept aside, and the next loads, so a member the witness never loads
// again still has a way back.
TEST_F(AccountTailMembersTest, AShadowsFirstLoadIsHeldToAnotherMembersRecordInItsWitness) {
  const size_t behind = member_.sides.account.size() - 1;
  for (const std::optional<NoTail>& no_tail :
       {std::optional<NoTail>(), std::optional<NoTail>(kNoTails[0]),
        std::optional<NoTail>(kNoTails[1]), std::optional<NoTail>(kNoTails[2])}) {
    SCOPED_TRACE(no_tail ? no_tail->name : "Gone");
    Forget();
    LagBehindTheOtherMember(behind);
    if (no_tail) {
      permanent_.Set(ctx(), kTailKey,
                     no_tail->make(Row(cache_, "us_" + std::string(C::kUid)).value_or(Bytes{})));
    } else {
      permanent_.Delete(ctx(), kTailKey);
    }
    const std::optional<Bytes> lost = Row(permanent_, kTailKey);
    const std::unique_ptr<testing::WitnessedContext> shadow = NewWitnessedContext();
    const auto loadInTheShadow = [&](size_t account_seqno) {
      return RefusalOf([&] {
        VerifyIn(*shadow, testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(account_seqno))
            .Rethrow();
      });
    };

    EXPECT_THAT(loadInTheShadow(behind), HasSubstr("Stored tail"));
    EXPECT_EQ(Row(permanent_, kTailKey), lost);
    const size_t genuine = member_.sides.account.size();
    if (no_tail) {
      EXPECT_THAT(loadInTheShadow(genuine), HasSubstr("; rebuilt from the verified record's tail"));
      raradiver::v1::LinkHash rebuilt;
      EXPECT_TRUE(storage_.FetchTail(ctx(), ChainType::ACCOUNT, C::kAccountId, &rebuilt));
      // The other member's record: the answer reaches no further.
      EXPECT_EQ(rebuilt.hash(), member_.sides.account.back().link_hash);
      EXPECT_EQ(Row(permanent_, kTailKey + ".unreadable"), lost);
    }
    EXPECT_EQ(loadInTheShadow(genuine), "");
    EXPECT_THAT(loadInTheShadow(behind), HasSubstr("Stored tail"));
    if (!no_tail) {
      EXPECT_EQ(Row(permanent_, kTailKey), std::nullopt);
    }
  }
}

// A shadow's answer past every record this device verified (a link the
// service never loaded) holds the lost floor all the same: it is refused
// and the damaged tail record is rebuilt, with the tail of the record that
// witnessed it, not with the answer's, which came through a peer; the next
// answer loads in the shadow and moves the service's record no further.
TEST_F(AccountTailMembersTest, AShadowsAnswerPastTheWitnessRebuildsItsRecordWithTheWitnesssTail) {
  const std::string witnessed = WitnessBehindTheOtherMember();
  permanent_.Set(ctx(), kTailKey, LostTailRecord());
  member_.AddAccountSettings(7);
  const std::unique_ptr<testing::WitnessedContext> shadow = NewWitnessedContext();
  const auto loadInTheShadow = [&] { return LoadGenuineIn(*shadow); };

  EXPECT_THAT(loadInTheShadow(), HasSubstr("; rebuilt from the verified record's tail"));
  raradiver::v1::LinkHash rebuilt;
  ASSERT_TRUE(storage_.FetchTail(ctx(), ChainType::ACCOUNT, C::kAccountId, &rebuilt));
  EXPECT_EQ(hexEncodeUnchecked(rebuilt.hash()), hexEncodeUnchecked(witnessed));
  EXPECT_EQ(loadInTheShadow(), "");
  ASSERT_TRUE(storage_.FetchTail(ctx(), ChainType::ACCOUNT, C::kAccountId, &rebuilt));
  EXPECT_EQ(hexEncodeUnchecked(rebuilt.hash()), hexEncodeUnchecked(witnessed));
}

// Round after round the tail record is damaged again and a shadow's answer
// one link past the witness comes: each is refused and the record rebuilt
// with the witness's tail, the next answer loads in the shadow, and after N
// rounds and 4N more the service's rows and open descriptors are as the
// first round left them.
TEST_F(AccountTailMembersTest, RoundsOfShadowAnswersPastTheWitnessLeaveWhatTheFirstLeft) {
  const std::string witnessed = WitnessBehindTheOtherMember();
  const Bytes damaged = LostTailRecord();
  member_.AddAccountSettings(7);
  const std::unique_ptr<testing::WitnessedContext> shadow = NewWitnessedContext();
  const auto loadInTheShadow = [&] { return LoadGenuineIn(*shadow); };
  const auto round = [&](size_t r) {
    permanent_.Set(ctx(), kTailKey, damaged);
    EXPECT_THAT(loadInTheShadow(), HasSubstr("; rebuilt from the verified record's tail"))
        << "round " << r;
    raradiver::v1::LinkHash rebuilt;
    EXPECT_TRUE(storage_.FetchTail(ctx(), ChainType::ACCOUNT, C::kAccountId, &rebuilt));
    EXPECT_EQ(hexEncodeUnchecked(rebuilt.hash()), hexEncodeUnchecked(witnessed)) << "round " << r;
    EXPECT_EQ(loadInTheShadow(), "") << "round " << r;
  };
  const auto rows = [&] {
    return permanent_.KeysWithPrefix(ctx(), "").size() + cache_.KeysWithPrefix(ctx(), "").size();
  };
  round(0);
  const size_t stored = rows();
  const size_t descriptors = testing::OpenDescriptorCount();
  testing::RunNThen4NRounds(4, round, [&](size_t) {
    EXPECT_EQ(rows(), stored);
    EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
  });
}

// Two stored records attach the account chain on forks: the server showed
// the members chains of their own. With the tail record lost, each record is
// a floor, and no answer holds both: whichever of them an answer follows,
// every load is refused, and none rebuilds the tail record.
TEST_F(AccountTailMembersTest, ALostTailIsHeldToEachOfTwoRecordsThatFork) {
  const uint64_t tail = member_.sides.account.size();
  struct Fork {
    const char* name;
    uint64_t at;
    // Whether the member's own record is gone, its chain held by a third
    // member's record that agrees with it.
    bool members_record_gone;
  };
  const Fork forks[] = {
      {"AtTheSameSeqno", tail, false},
      {"BelowTheTail", tail - 1, false},
      {"AtTheSameSeqnoBetweenOtherMembers", tail, true},
      {"BelowTheTailBetweenOtherMembers", tail - 1, true},
  };
  const std::string third = "user-00";
  for (const Fork& fork : forks) {
    for (const std::optional<NoTail>& no_tail :
         {std::optional<NoTail>(), std::optional<NoTail>(kNoTails[0]),
          std::optional<NoTail>(kNoTails[2])}) {
      SCOPED_TRACE(std::string(fork.name) + "/" + (no_tail ? no_tail->name : "Gone"));
      Forget();
      cache_.Delete(ctx(), "us_" + third);
      LoadGenuine().Rethrow();
      const Bytes record = Row(cache_, "us_" + std::string(C::kUid)).value_or(Bytes{});
      StoreARecordForkedAt(kOther, fork.at);
      if (fork.members_record_gone) {
        // Listed before the forked record.
        StoreTheOtherMembersRecordAsTheMembersIs(third);
        cache_.Delete(ctx(), "us_" + std::string(C::kUid));
      }
      if (no_tail) {
        permanent_.Set(ctx(), kTailKey, no_tail->make(record));
      } else {
        permanent_.Delete(ctx(), kTailKey);
      }
      const std::optional<Bytes> lost = Row(permanent_, kTailKey);

      for (int load = 0; load < 2; ++load) {
        EXPECT_THAT(RefusalOf([&] { LoadGenuine().Rethrow(); }),
                    HasSubstr("Stored tail unknown for chain: ACCOUNT: "))
            << load;
      }
      EXPECT_EQ(Row(permanent_, kTailKey), lost);
    }
  }
}

// Rounds of loss, rebuild and a refused rollback: each rebuild keeps the
// lost bytes aside under one name, so the tables, the log of records the
// index has still to read, the open descriptors and the threads stay as the
// first round left them, and the genuine chain loads at the end of every
// round.
TEST_F(AccountTailMembersTest, RoundsOfLostTailsLeaveTheTablesAsTheFirstLeftThem) {
  const size_t behind = member_.sides.account.size() - 1;
  LagBehindTheOtherMember(behind);
  const auto round = [&] {
    permanent_.Set(ctx(), kTailKey, Bytes{});
    RefusalOf([&] { LoadGenuine().Rethrow(); });
    EXPECT_EQ(RefusalOf([&] { LoadGenuine().Rethrow(); }), "");
    EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
  };
  const auto logged = [&] {
    unsigned int rows = 0;
    gctx().GetDBConn()->QueryRow("SELECT count(*) FROM temp.stored_record_changes").Scan(&rows);
    return rows;
  };
  round();
  const size_t tails = permanent_.KeysWithPrefix(ctx(), "tail_").size();
  const size_t records = cache_.KeysWithPrefix(ctx(), "").size();
  const unsigned int log = logged();
  const size_t descriptors = testing::OpenDescriptorCount();
  const size_t threads = testing::ThreadCount();
  testing::RunNThen4NRounds(
      4, [&](size_t) { round(); },
      [&](size_t) {
        EXPECT_EQ(permanent_.KeysWithPrefix(ctx(), "tail_").size(), tails);
        EXPECT_EQ(cache_.KeysWithPrefix(ctx(), "").size(), records);
        EXPECT_LE(logged(), log);
        EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
        EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
      });
}

// The other member's record is the only one that proves the account chain's
// latest link, and it no longer reads when the tail record is lost. A record
// that cannot be read proves nothing either way: it may attach the chain past
// the lagging one, so an answer cut back to the lagging record is refused,
// as when the records cannot be listed, not taken after one refusal; the
// other member's own load setting the record aside changes nothing. The
// genuine chain, past the lagging record, still rebuilds the floor.
TEST_F(AccountTailMembersTest, AnUnreadableRecordAmongTheWitnessesDoesNotLowerTheFloor) {
  struct Damage {
    const char* name;
    std::function<Bytes(Bytes)> make;
    // Whether a read of the record sets it aside; one that parses stays.
    bool set_aside_by_a_read = true;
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
      // Parses, as a record of nobody.
      {"SchemaByteAlone", [](Bytes record) { return Bytes{record.front()}; }, false},
  };
  const size_t behind = member_.sides.account.size() - 1;
  for (const Damage& damage : kDamages) {
    for (const bool set_aside : {false, true}) {
      if (set_aside && !damage.set_aside_by_a_read) continue;
      SCOPED_TRACE(std::string(damage.name) + (set_aside ? "/SetAside" : ""));
      Forget();
      for (const std::string& kept : cache_.KeysWithPrefix(ctx(), "us_" + kOther)) {
        cache_.Delete(ctx(), kept);
      }
      LagBehindTheOtherMember(behind);
      const std::optional<Bytes> others = Row(cache_, "us_" + kOther);
      ASSERT_TRUE(others);
      cache_.Set(ctx(), "us_" + kOther, damage.make(*others));
      permanent_.Set(ctx(), kTailKey, Bytes{});
      if (set_aside) {
        // What the other member's own load reads first: a record this build
        // does not parse is set aside, one of another schema left for it.
        user_sigchain::State record{client::UserChainState()};
        EXPECT_FALSE(storage_.FetchUser(ctx(), UserID(kOther), &record));
      }

      EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
      EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
      ExpectTheGenuineChainLoadsAgain();
      EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
    }
  }
}

// A member's load verifies the account chain past the tail record, and the
// write of the account tail fails (a full disk) after its record was
// written. Either the commit left nothing behind, or the record it left is
// the floor of every member's load: an answer cut back below it, for a
// member whose record lags, is refused. (The fixture loads one member: the
// record the failed commit left is moved to the other member's name.)
TEST_F(AccountTailMembersTest, ACommitWhoseTailWriteFailedLeavesNoRecordAboveTheFloor) {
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

// The account tail row is genuine: the other member's load stored it at the
// latest link, and that member's record has since left the cache; this
// member's record lags. The same bytes are planted under an unrelated
// chain's tail row, which no record of that chain holds. Byte equality
// does not tell which row is the copy: the row stays the floor, and an
// answer cut back to the lagging record is refused on every load.
TEST_F(AccountTailMembersTest, ACopyOfTheTailElsewhereDoesNotUnmakeTheGenuineRow) {
  const size_t behind = member_.sides.account.size() - 1;
  const std::string elsewhere[] = {
      // Nothing planted: shows the fixture, the row is held.
      "",
      TailRecordKey(ChainType::USER, "user-99"),
      TailRecordKey(ChainType::ADN, "adn-99"),
  };
  for (const std::string& planted : elsewhere) {
    SCOPED_TRACE(planted);
    Forget();
    LagBehindTheOtherMember(behind);
    cache_.Delete(ctx(), "us_" + kOther);
    const std::optional<Bytes> genuine = Row(permanent_, kTailKey);
    ASSERT_TRUE(genuine);
    if (!planted.empty()) permanent_.Set(ctx(), planted, *genuine);

    EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
    EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
    if (!planted.empty()) permanent_.Delete(ctx(), planted);
  }
}

// One write of a load's commit that fails, as on a full disk.
struct FailedWrite {
  const char* name;
  bool in_cache;
  std::string key;
};

void PrintTo(const FailedWrite& write, std::ostream* os) { *os << write.name; }

// The writes of a load that moves the user and account chains; the
// associated-domain and e-mail tails stay, and a tail already held is not
// written again.
const FailedWrite kFailedWrites[] = {
    {"AccountTail", false, TailRecordKey(ChainType::ACCOUNT, C::kAccountId)},
    {"UserRecord", true, "us_" + std::string(C::kUid)},
    {"UserTail", false, TailRecordKey(ChainType::USER, C::kUid)},
};

class CommitWriteFailureTest : public AccountTailMembersTest,
                               public ::testing::WithParamInterface<FailedWrite> {
 protected:
  // Where the stored tail of a chain stands among its links; 0 for none.
  size_t TailSeqno(ChainType type, const std::string& iden,
                   const std::vector<testing::ForgedLink>& links) {
    const std::optional<std::string> tail = StoredTail(type, iden);
    if (!tail) return 0;
    for (size_t i = 0; i < links.size(); ++i) {
      if (links[i].link_hash == *tail) return i + 1;
    }
    ADD_FAILURE() << to_string(type) << ": the tail names no link of the chain";
    return 0;
  }

  // The member's record attaches no side chain past its tail, and is not
  // behind the user chain's tail.
  void ExpectNoRecordPastAStoredTail() {
    const std::optional<client::UserChainState> record = StoredUser(C::kUid);
    ASSERT_TRUE(record);
    const client::OtherChains& sides = record->other_chains();
    EXPECT_LE(account_sigchain::State(sides.account_chain()).GetSeqno(),
              TailSeqno(ChainType::ACCOUNT, C::kAccountId, member_.sides.account));
    EXPECT_LE(adn_sigchain::State(sides.adn_chain()).GetSeqno(),
              TailSeqno(ChainType::ADN, C::kAdn, member_.sides.adn));
    EXPECT_LE(email_sigchain::State(sides.email_chain()).GetSeqno(),
              TailSeqno(ChainType::EMAIL, C::kEmail, member_.sides.email));
    EXPECT_GE(user_sigchain::State(*record).GetSeqno(),
              TailSeqno(ChainType::USER, C::kUid, member_.user));
  }
};

// A load moves the user and account chains one link on, and one write of
// its commit fails: the load fails, and what the writes before the failed
// one left stands. No step leaves the record attaching a chain past the
// floor of the chain's loads; once the writes go through again, the genuine
// chain loads and every tail follows it.
TEST_P(CommitWriteFailureTest, LeavesNoRecordPastAStoredTail) {
  Load(member_.sides.account.size() - 1).Rethrow();
  member_.AddUserLink();
  {
    const testing::KVRowWriteRefusal refused(
        gctx(), GetParam().in_cache ? localstorage::KVStoreCache : localstorage::KVStorePermanent,
        GetParam().key);
    EXPECT_NE(RefusalOf([&] { LoadGenuine().Rethrow(); }), "") << "the failed write went unheard";
  }
  ExpectNoRecordPastAStoredTail();

  EXPECT_EQ(RefusalOf([&] { LoadGenuine().Rethrow(); }), "");
  ExpectNoRecordPastAStoredTail();
  EXPECT_EQ(TailSeqno(ChainType::ACCOUNT, C::kAccountId, member_.sides.account),
            member_.sides.account.size());
  EXPECT_EQ(TailSeqno(ChainType::USER, C::kUid, member_.user), member_.user.size());
}

INSTANTIATE_TEST_SUITE_P(EachWrite, CommitWriteFailureTest, ::testing::ValuesIn(kFailedWrites),
                         [](const ::testing::TestParamInfo<FailedWrite>& info) {
                           return std::string(info.param.name);
                         });

// A shadow's load and this device's own load of the member at once, over a
// damaged account tail record in this device's database: each holds the
// chain to that record under the file's lock, so one of them at most
// rebuilds it from its answer (and is refused), neither takes a rollback,
// and then both load the genuine chain and the record holds its tail.
class AccountTailMembersThreadsTest : public AccountTailMembersTest {};

TEST_F(AccountTailMembersThreadsTest, AShadowsLoadAndTheOwnLoadAtOnceRebuildTheRecordOnce) {
  const size_t genuine = member_.sides.account.size();
  for (size_t round = 0; round < 4 * std::size(kNoTails); ++round) {
    const NoTail& no_tail = kNoTails[round % std::size(kNoTails)];
    SCOPED_TRACE(std::string(no_tail.name) + " round " + std::to_string(round));
    Forget();
    LoadGenuine().Rethrow();
    permanent_.Set(ctx(), kTailKey,
                   no_tail.make(Row(cache_, "us_" + std::string(C::kUid)).value_or(Bytes{})));
    const std::unique_ptr<testing::WitnessedContext> shadow = NewWitnessedContext();
    const auto inTheShadow = [&](size_t account_seqno) {
      return RefusalOf([&] {
        VerifyIn(*shadow, testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(account_seqno))
            .Rethrow();
      });
    };
    std::string shadows;
    std::thread shadow_load([&] { shadows = inTheShadow(genuine); });
    const std::string own = RefusalOf([&] { LoadGenuine().Rethrow(); });
    shadow_load.join();

    size_t rebuilt = 0;
    for (const std::string& refusal : {shadows, own}) {
      if (refusal.empty()) continue;
      EXPECT_THAT(refusal, HasSubstr("; rebuilt from "));
      ++rebuilt;
    }
    EXPECT_LE(rebuilt, 1u);
    EXPECT_EQ(inTheShadow(genuine), "");
    EXPECT_EQ(RefusalOf([&] { LoadGenuine().Rethrow(); }), "");
    raradiver::v1::LinkHash tail;
    EXPECT_TRUE(storage_.FetchTail(ctx(), ChainType::ACCOUNT, C::kAccountId, &tail));
    EXPECT_EQ(tail.hash(), member_.sides.account.back().link_hash);
    EXPECT_THAT(inTheShadow(genuine - 1), HasSubstr("Stored tail"));
  }
}

}  // namespace
}  // namespace jexobase
