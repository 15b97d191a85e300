// A tail record this device can read but not trust: damaged on disk, cut
// short, of another schema, or another chain's. The user's verified record
// still knows where the chain stood, so the floor is rebuilt from it: a
// rolled-back answer is refused against the verified tail, the bytes that
// were there are kept aside, and the genuine chain loads again without the
// host deleting anything.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/chain_type.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "runtime/db_test_support.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user.h"
#include "support/device_process.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"

namespace jexobase {
namespace {

using testing::DeviceProcess;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::TempDir;
using NoChain = FakeKeyServer::NoChain;
using Bytes = std::vector<uint8_t>;

const std::string kUid = "alice";
const std::string kTailKey = "tail_-1-alice";

// What the test can build a damaged record from.
struct Intact {
  Bytes alices_tail;         // the record as this device stored it
  Bytes alices_older_tail;   // the record as it stood at alice's root
  Bytes carols_tail;         // the tail record of another user's chain
  Bytes alices_user_record;  // the verified record of alice's chain
};

struct Damage {
  enum class Kind {
    kNoTail,       // does not read as a tail at all
    kForeignHash,  // a hash the verified record does not hold: moved aside
    kAnOlderTail,  // one the verified record holds: only outranked
  };
  const char* name;
  std::function<Bytes(const Intact&)> make;
  Kind kind;
};
using Kind = Damage::Kind;

void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

Bytes WithByte(Bytes bytes, size_t at, uint8_t flip) {
  bytes.at(at) ^= flip;
  return bytes;
}

const Damage kDamages[] = {
    {"Empty", [](const Intact&) { return Bytes{}; }, Kind::kNoTail},
    {"SchemaByteAlone", [](const Intact&) { return Bytes{1}; }, Kind::kNoTail},
    {"CutInsideTheHash",
     [](const Intact& in) { return Bytes(in.alices_tail.begin(), in.alices_tail.end() - 1); },
     Kind::kNoTail},
    {"OfAnotherSchemaByte", [](const Intact& in) { return WithByte(in.alices_tail, 0, 0x03); },
     Kind::kNoTail},
    // 0x0a, the hash's tag, becomes a wire type that does not exist.
    {"FlippedTagBit", [](const Intact& in) { return WithByte(in.alices_tail, 1, 0x04); },
     Kind::kNoTail},
    {"FlippedLengthBit", [](const Intact& in) { return WithByte(in.alices_tail, 2, 0x40); },
     Kind::kNoTail},
    {"AnotherRecordsBytes", [](const Intact& in) { return in.alices_user_record; }, Kind::kNoTail},
    // Still parses: a hash of no link of any chain.
    {"FlippedHashBit",
     [](const Intact& in) { return WithByte(in.alices_tail, in.alices_tail.size() - 1, 0x01); },
     Kind::kForeignHash},
    {"AnotherUsersTail", [](const Intact& in) { return in.carols_tail; }, Kind::kForeignHash},
    {"AnOlderTailOfTheChain", [](const Intact& in) { return in.alices_older_tail; },
     Kind::kAnOlderTail},
};

std::string RefusalOf(const std::function<void()>& load) {
  try {
    load();
  } catch (...) {
    return ExceptionToErrorDesc("load", std::current_exception()).printf();
  }
  return "";
}

class DamagedStoredTailTest : public ::testing::TestWithParam<std::tuple<Damage, NoChain>> {
 protected:
  DamagedStoredTailTest() {
    laptop_.PostRoot(store_, "laptop");
    phone_.LoadOwn()->PostDeviceAdd(phone_.ctx(), {"phone", DeviceType::PHONE}, {});
    carol_.PostRoot(store_, "carol");
  }
  ~DamagedStoredTailTest() override { server_.DenyChain(kUid, std::nullopt); }

  std::shared_ptr<Context> ctx() { return bob_.ctx(); }
  GlobalContext* gctx() { return &bob_.user().gctx; }
  std::optional<Bytes> Row(const localstorage::SQLiteKVStore& table, const std::string& key) {
    Bytes value;
    if (!table.Get(ctx(), key, &value)) return std::nullopt;
    return value;
  }
  std::string TailHex(size_t seqno) const {
    return hexEncodeUnchecked(store_.Chain(ChainType::USER, kUid).at(seqno - 1).link_hash);
  }
  // Bob's load of alice's latest chain from scratch, in a loader of its own:
  // one that reads nothing but the disk.
  uint64_t LoadFromScratch() {
    testing::TestableUserLoader fresh(gctx());
    return fresh.LoadUser(ctx(), LoadUserArg(UserID(kUid)).SetForceLatest().SetFromScratch(true))
        ->GetSeqno();
  }
  // Bob has verified alice at seqno 2 and, as another user on this device
  // would leave it, carol at 1; the records as they now are.
  Intact VerifyAlice() {
    EXPECT_EQ(LoadFromScratch(), 2u);
    testing::TestableUserLoader fresh(gctx());
    EXPECT_EQ(fresh.LoadUser(ctx(), LoadUserArg(UserID("carol")).SetForceLatest())->GetSeqno(), 1u);
    Intact intact{Row(permanent_, kTailKey).value_or(Bytes{}),
                  {},
                  Row(permanent_, "tail_-1-carol").value_or(Bytes{}),
                  Row(cache_, "us_alice").value_or(Bytes{})};
    raradiver::v1::LinkHash root;
    root.set_hash(store_.Chain(ChainType::USER, kUid).at(0).link_hash);
    SigchainStorage(gctx()).StoreTail(ctx(), ChainType::USER, kUid, root);
    intact.alices_older_tail = Row(permanent_, kTailKey).value_or(Bytes{});
    permanent_.Set(ctx(), kTailKey, intact.alices_tail);
    return intact;
  }

  FakeKeyServer server_;
  testing::FakeChainStorage& store_ = server_.StoreChains();
  TempDir laptop_dir_, phone_dir_, bob_dir_, carol_dir_;
  DeviceProcess laptop_{server_, testing::MakeDeviceIdentity(kUid, '\x01', laptop_dir_.str())};
  DeviceProcess phone_{server_, testing::MakeDeviceIdentity(kUid, '\x02', phone_dir_.str())};
  DeviceProcess bob_{server_, testing::MakeDeviceIdentity("bob", '\x03', bob_dir_.str())};
  DeviceProcess carol_{server_, testing::MakeDeviceIdentity("carol", '\x04', carol_dir_.str())};
  localstorage::Permanent permanent_{gctx()};
  localstorage::Cache cache_{gctx()};
};

TEST_P(DamagedStoredTailTest, TheVerifiedRecordRebuildsTheFloor) {
  const auto& [damage, denial] = GetParam();
  const Intact intact = VerifyAlice();
  const Bytes damaged = damage.make(intact);
  ASSERT_NE(damaged, intact.alices_tail);
  permanent_.Set(ctx(), kTailKey, damaged);

  // A rolled-back answer is refused against the tail this device verified.
  server_.DenyChain(kUid, denial);
  EXPECT_THAT(RefusalOf([&] { LoadFromScratch(); }),
              HasSubstr("check_and_store_tail: Stored tail: " + TailHex(2) +
                        " not found on current chain: USER"));
  EXPECT_EQ(Row(permanent_, kTailKey + ".unreadable"),
            damage.kind == Kind::kAnOlderTail ? std::nullopt : std::optional<Bytes>(damaged));

  // The genuine chain loads again, and the tail record is whole.
  server_.DenyChain(kUid, std::nullopt);
  EXPECT_EQ(LoadFromScratch(), 2u);
  EXPECT_EQ(Row(permanent_, kTailKey), intact.alices_tail);
}

INSTANTIATE_TEST_SUITE_P(Forms, DamagedStoredTailTest,
                         ::testing::Combine(::testing::ValuesIn(kDamages),
                                            ::testing::Values(NoChain::kEmpty, NoChain::kShorter,
                                                              NoChain::kFork)),
                         [](const ::testing::TestParamInfo<std::tuple<Damage, NoChain>>& info) {
                           const char* denial = "";
                           switch (std::get<1>(info.param)) {
                             case NoChain::kEmpty:
                               denial = "Empty";
                               break;
                             case NoChain::kShorter:
                               denial = "Shorter";
                               break;
                             case NoChain::kFork:
                               denial = "Fork";
                               break;
                             case NoChain::kNoSigchainError:
                               denial = "NoSigchainError";
                               break;
                           }
                           return std::string(std::get<0>(info.param).name) + "_" + denial;
                         });

// Without a verified record nothing tells where the chain stood: a tail
// record that holds no tail refuses every answer, the genuine one too, and
// is left as it is.
TEST_F(DamagedStoredTailTest, WithoutAVerifiedRecordADamagedTailRefusesAndStays) {
  const Intact intact = VerifyAlice();
  for (const Damage& damage : kDamages) {
    // One that parses is a tail, and refuses as one.
    if (damage.kind != Kind::kNoTail) continue;
    SCOPED_TRACE(damage.name);
    const Bytes damaged = damage.make(intact);
    cache_.Delete(ctx(), "us_alice");
    permanent_.Set(ctx(), kTailKey, damaged);
    EXPECT_THAT(RefusalOf([&] { LoadFromScratch(); }),
                ::testing::AllOf(HasSubstr("Stored tail unknown for chain: USER: "),
                                 HasSubstr("; no verified record to rebuild it from")));
    EXPECT_EQ(Row(permanent_, kTailKey), damaged);
    EXPECT_EQ(Row(cache_, "us_alice"), std::nullopt);
  }
}

}  // namespace
}  // namespace jexobase
