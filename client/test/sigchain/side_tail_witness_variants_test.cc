// A lost account tail is held to the most advanced account chain that any
// verified member record on this device attaches. These rows damage or
// plant the records that witness it: a witness this device cannot read is
// not a witness that was never there, and the floor it held stays unknown
// rather than falling to a lagging record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chain_type.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using C = testing::ForgedSideChains;
using testing::RefusalOf;

const std::string kOther = "user-22";

// Ways the most advanced member record stops parsing.
struct Damage {
  const char* name;
  std::function<Bytes(Bytes)> apply;
};

const Damage kDamages[] = {
    // Shows the fixture: an intact record is held.
    {"Intact", [](Bytes b) { return b; }},
    {"CutToHalf",
     [](Bytes b) {
       b.resize(b.size() / 2);
       return b;
     }},
    {"SchemaByteAlone", [](Bytes b) { return Bytes{b.front()}; }},
    {"BodyFlipped",
     [](Bytes b) {
       for (size_t i = 1; i < b.size(); ++i) b[i] = static_cast<uint8_t>(~b[i]);
       return b;
     }},
};

class SideTailWitnessVariantsTest : public testing::FetchedUserTest {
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
  void Forget() {
    for (const std::string& uid : {std::string(C::kUid), kOther}) {
      cache_.Delete(ctx(), "us_" + uid);
      cache_.Delete(ctx(), "us_" + uid + ".unreadable");
    }
    permanent_.Delete(ctx(), kTailKey);
    permanent_.Delete(ctx(), kTailKey + ".unreadable");
  }

  // The other member's record attaches the account chain at its latest
  // link; this member's own record lags at `behind`; the tail row holds the
  // latest link. Returns the other member's stored bytes.
  Bytes LagBehindTheOtherMember(size_t behind) {
    Load(member_.sides.account.size()).Rethrow();
    user_sigchain::State record{client::UserChainState()};
    EXPECT_TRUE(storage_.FetchUser(ctx(), UserID(C::kUid), &record));
    client::UserChainState other = record.GetState();
    other.mutable_user_id()->set_uid(kOther);
    storage_.StoreUser(ctx(), UserID(kOther), user_sigchain::State(other));
    const Bytes others = Row(cache_, "us_" + kOther).value_or(Bytes{});
    for (const std::string& uid : {std::string(C::kUid), kOther}) cache_.Delete(ctx(), "us_" + uid);
    permanent_.Delete(ctx(), kTailKey);
    Load(behind).Rethrow();
    cache_.Set(ctx(), "us_" + kOther, others);
    raradiver::v1::LinkHash latest;
    latest.set_hash(member_.sides.account.back().link_hash);
    storage_.StoreTail(ctx(), ChainType::ACCOUNT, C::kAccountId, latest);
    return others;
  }

  testing::AccountMember member_{C::kUid};
  localstorage::Permanent permanent_{&gctx()};
  localstorage::Cache cache_{&gctx()};
  const SigchainStorage storage_{&gctx()};
};

// The tail row is lost and the one record that proved where the account
// chain stood no longer parses. A witness that cannot be read leaves the
// floor unknown, as a scan that cannot read the table does: the answer cut
// back to this member's lagging record is refused.
TEST_F(SideTailWitnessVariantsTest, AnUnparsableMostAdvancedWitnessLeavesTheFloorUnknown) {
  const size_t behind = member_.sides.account.size() - 1;
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    Forget();
    const Bytes others = LagBehindTheOtherMember(behind);
    cache_.Set(ctx(), "us_" + kOther, damage.apply(others));
    permanent_.Delete(ctx(), kTailKey);

    EXPECT_THAT(RefusalOf([&] { Load(behind).Rethrow(); }), HasSubstr("Stored tail"));
  }
}

// The account tail row is genuine: the other member's load stored it at the
// latest link, and that member's record has since left the cache; this
// member's record lags. The same bytes are planted under an unrelated
// chain's tail row, which no record of that chain holds. Byte equality
// does not tell which row is the copy: the row stays the floor, and an
// answer cut back to the lagging record is refused on every load.
TEST_F(SideTailWitnessVariantsTest, ACopyOfTheTailElsewhereDoesNotUnmakeTheGenuineRow) {
  const size_t behind = member_.sides.account.size() - 1;
  const std::string elsewhere[] = {
      // Nothing planted: shows the fixture, the row is held.
      "",
      "tail_-" + std::to_string(static_cast<int>(ChainType::USER)) + "-user-99",
      "tail_-" + std::to_string(static_cast<int>(ChainType::ADN)) + "-adn-99",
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

}  // namespace
}  // namespace jexobase
