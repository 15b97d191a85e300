// A tail record this device can read but not trust: damaged on disk, cut
// short, of another schema, or another chain's. The verified record of the
// chain's owner still knows where the chain stood, at least: for the user
// chain it is never behind the tail, for the account, ADN and e-mail chains
// it attaches it may be. A rolled-back answer is refused against the higher
// of the two, the bytes that were there are kept aside when the floor is
// rebuilt, and the genuine chain loads again wherever the record proves
// where the chain stood; a tail the record cannot account for is never
// lowered to it.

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
#include "core/enum_names.h"
#include "core/hex.h"
#include "core/proto_parse.h"
#include "runtime/db_test_support.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"
#include "support/device_process.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"

namespace jexobase {
namespace {

using testing::DeviceProcess;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::RefusalOf;
using testing::TempDir;
using NoChain = FakeKeyServer::NoChain;
using Bytes = std::vector<uint8_t>;

const std::string kUid = "alice";
const std::string kTailKey = "tail_-1-alice";

// What the test can build a damaged record from.
struct Intact {
  Bytes tail;                 // the record as this device stored it
  Bytes older_tail;           // the record as it stood at the chain's root
  Bytes another_chains_tail;  // the tail record of another chain
  Bytes a_user_record;        // the verified record of a user
};

struct Damage {
  enum class Kind {
    kNamesNoTail,  // reads as no tail, and names none
    kDamagedTail,  // the tail's own bytes, damaged: they still name it
    kForeignTail,  // another chain's tail: it names no tail of this chain
    kUnheldTail,   // a tail of no chain here the verified record does not hold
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
    {"Empty", [](const Intact&) { return Bytes{}; }, Kind::kNamesNoTail},
    {"SchemaByteAlone", [](const Intact&) { return Bytes{1}; }, Kind::kNamesNoTail},
    {"AnotherRecordsBytes", [](const Intact& in) { return in.a_user_record; }, Kind::kNamesNoTail},
    {"CutInsideTheHash", [](const Intact& in) { return Bytes(in.tail.begin(), in.tail.end() - 1); },
     Kind::kDamagedTail},
    {"OfAnotherSchemaByte", [](const Intact& in) { return WithByte(in.tail, 0, 0x03); },
     Kind::kDamagedTail},
    // 0x0a, the hash's tag, becomes a wire type that does not exist.
    {"FlippedTagBit", [](const Intact& in) { return WithByte(in.tail, 1, 0x04); },
     Kind::kDamagedTail},
    {"FlippedLengthBit", [](const Intact& in) { return WithByte(in.tail, 2, 0x40); },
     Kind::kDamagedTail},
    // Still parses: a hash of no link of any chain.
    {"FlippedHashBit", [](const Intact& in) { return WithByte(in.tail, in.tail.size() - 1, 0x01); },
     Kind::kDamagedTail},
    {"AnotherChainsTail", [](const Intact& in) { return in.another_chains_tail; },
     Kind::kForeignTail},
    // Every bit of the hash flipped: a tail no record here holds, which may
    // be past the record.
    {"AHashNoRecordHolds",
     [](const Intact& in) {
       Bytes bytes = in.tail;
       for (size_t i = bytes.size() - bytes.at(2); i < bytes.size(); ++i) bytes[i] ^= 0xff;
       return bytes;
     },
     Kind::kUnheldTail},
    {"AnOlderTailOfTheChain", [](const Intact& in) { return in.older_tail; }, Kind::kAnOlderTail},
};

// A verified chain as it stood at its root.
template <typename S>
S AtItsRoot(const S& chain) {
  auto message = chain.GetState();
  client::GenericChainState& generic = *message.mutable_chain_state();
  const raradiver::v1::LinkHash root = chain.LinkHashForSeqno(1);
  generic.mutable_seqno()->set_seqno(1);
  *generic.mutable_tail_hash() = root;
  generic.mutable_link_hashes()->clear();
  (*generic.mutable_link_hashes())[1] = root;
  generic.mutable_seen_links()->clear();
  (*generic.mutable_seen_links())[root.hash()].set_seqno(1);
  return S(message);
}

// What a damaged tail record of a chain of `type` leaves.
enum class Outcome {
  kRebuilt,    // the floor is the record's tail, the old bytes kept aside
  kOutranked,  // the floor is the record's tail, which holds the old one
  kKept,       // the tail stays the floor: the record may be behind it
  // Nothing says where the chain stood past a record that may lag: an answer
  // is refused, and one holding the record's tail rebuilds the floor from
  // its own, the old bytes kept aside.
  kRebuiltByTheAnswer,
};

Outcome OutcomeOf(Kind kind, ChainType type) {
  switch (kind) {
    case Kind::kNamesNoTail:
    case Kind::kForeignTail:
      return type == ChainType::USER ? Outcome::kRebuilt : Outcome::kRebuiltByTheAnswer;
    case Kind::kDamagedTail:
      return Outcome::kRebuilt;
    case Kind::kUnheldTail:
      return Outcome::kKept;
    case Kind::kAnOlderTail:
      return Outcome::kOutranked;
  }
  return Outcome::kKept;
}

std::string HexOfTheHashIn(const Bytes& record) {
  return hexEncodeUnchecked(
      protoParseFromString<raradiver::v1::LinkHash>(std::string(record.begin() + 1, record.end()))
          .hash());
}

// One damaged record of a chain of `type`, whose verified tail is
// `verified_hex`, held to what it must leave: `below` loads an answer
// without the floor's link, `genuine` the chain as the key server holds it,
// and `row(suffix)` reads the tail record (or what was kept aside).
struct FloorProbe {
  ChainType type;
  std::string verified_hex;
  std::function<void()> below;
  std::function<void()> genuine;
  std::function<std::optional<Bytes>(const std::string& suffix)> row;

  void Expect(const Damage& damage, const Intact& intact, const Bytes& damaged) const {
    const Outcome outcome = OutcomeOf(damage.kind, type);
    const std::string kind = to_string(type);
    std::string refusal;
    switch (outcome) {
      case Outcome::kRebuilt:
      case Outcome::kOutranked:
        refusal = "check_and_store_tail: Stored tail: " + verified_hex +
                  " not found on current chain: " + kind;
        break;
      case Outcome::kKept:
        refusal = "check_and_store_tail: Stored tail: " + HexOfTheHashIn(damaged) +
                  " not found on current chain: " + kind;
        break;
      case Outcome::kRebuiltByTheAnswer:
        refusal = "check_and_store_tail: Stored tail unknown for chain: " + kind + ": ";
        break;
    }
    EXPECT_THAT(RefusalOf(below), HasSubstr(refusal));
    if (outcome == Outcome::kRebuiltByTheAnswer) {
      // Below the record: nothing is rebuilt from it.
      EXPECT_EQ(row(".unreadable"), std::nullopt);
      EXPECT_EQ(row(""), damaged);
      EXPECT_THAT(RefusalOf(genuine), HasSubstr("; rebuilt from this answer"));
      EXPECT_EQ(row(".unreadable"), damaged);
      EXPECT_EQ(row(""), intact.tail);
      EXPECT_THAT(RefusalOf(below), HasSubstr("check_and_store_tail: Stored tail: " + verified_hex +
                                              " not found on current chain: " + kind));
      EXPECT_EQ(RefusalOf(genuine), "");
      return;
    }
    EXPECT_EQ(row(".unreadable"),
              outcome == Outcome::kRebuilt ? std::optional<Bytes>(damaged) : std::nullopt);
    if (outcome == Outcome::kRebuilt || outcome == Outcome::kOutranked) {
      // The genuine chain loads again, and the tail record is whole.
      EXPECT_EQ(RefusalOf(genuine), "");
      EXPECT_EQ(row(""), intact.tail);
    } else {
      // Refused alike, and left as it is.
      EXPECT_THAT(RefusalOf(genuine), HasSubstr(refusal));
      EXPECT_EQ(row(""), damaged);
    }
  }
};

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
    intact.older_tail = StoredAs(store_.Chain(ChainType::USER, kUid).at(0).link_hash);
    return intact;
  }
  // The tail record as this device would store `hash` for alice's chain;
  // the record is put back as it was.
  Bytes StoredAs(const std::string& hash) {
    const Bytes before = Row(permanent_, kTailKey).value_or(Bytes{});
    raradiver::v1::LinkHash tail;
    tail.set_hash(hash);
    SigchainStorage(gctx()).StoreTail(ctx(), ChainType::USER, kUid, tail);
    const Bytes stored = Row(permanent_, kTailKey).value_or(Bytes{});
    permanent_.Set(ctx(), kTailKey, before);
    return stored;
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
  ASSERT_NE(damaged, intact.tail);
  permanent_.Set(ctx(), kTailKey, damaged);

  const FloorProbe probe{
      ChainType::USER, TailHex(2),
      [&, denial = denial] {
        server_.DenyChain(kUid, denial);
        LoadFromScratch();
      },
      [&] {
        server_.DenyChain(kUid, std::nullopt);
        EXPECT_EQ(LoadFromScratch(), 2u);
      },
      [&](const std::string& suffix) { return Row(permanent_, kTailKey + suffix); }};
  probe.Expect(damage, intact, damaged);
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

// A user tail record holding, byte for byte, another chain's tail record on
// this device was copied there, not verified past alice's record: a link
// past her record is no tail of carol's chain. Kept as the floor, it would
// refuse alice's genuine chain on every load; the record rebuilds it, and a
// shorter chain is still refused.
TEST_F(DamagedStoredTailTest, ATailCopiedFromAnotherChainsRecordIsRebuiltFromTheRecord) {
  const Intact intact = VerifyAlice();
  permanent_.Set(ctx(), kTailKey, intact.another_chains_tail);
  EXPECT_EQ(RefusalOf([&] { LoadFromScratch(); }), "");
  EXPECT_EQ(Row(permanent_, kTailKey), intact.tail);
  server_.DenyChain(kUid, NoChain::kShorter);
  EXPECT_THAT(RefusalOf([&] { LoadFromScratch(); }), HasSubstr("Stored tail: " + TailHex(2)));
}

// Without a verified record nothing tells where the chain stood: a tail
// record that holds no tail and names none refuses every answer, the genuine
// one too, and is left as it is.
TEST_F(DamagedStoredTailTest, WithoutAVerifiedRecordADamagedTailRefusesAndStays) {
  const Intact intact = VerifyAlice();
  cache_.Delete(ctx(), "us_alice");
  for (const Damage& damage : kDamages) {
    if (damage.kind != Kind::kNamesNoTail) continue;
    SCOPED_TRACE(damage.name);
    const Bytes damaged = damage.make(intact);
    permanent_.Set(ctx(), kTailKey, damaged);
    EXPECT_THAT(RefusalOf([&] { LoadFromScratch(); }),
                ::testing::AllOf(HasSubstr("Stored tail unknown for chain: USER: "),
                                 HasSubstr("; no verified record to rebuild it from")));
    EXPECT_EQ(Row(permanent_, kTailKey), damaged);
    EXPECT_EQ(Row(cache_, "us_alice"), std::nullopt);
  }
}

// Bytes that still name the tail they were name the floor: without a
// verified record, an answer short of that link is refused and the first
// that holds it rebuilds the record.
TEST_F(DamagedStoredTailTest, WithoutAVerifiedRecordTheAnswerHoldingTheNamedLinkRebuildsIt) {
  const Intact intact = VerifyAlice();
  for (const Damage& damage : kDamages) {
    if (damage.kind != Kind::kDamagedTail) continue;
    SCOPED_TRACE(damage.name);
    const Bytes damaged = damage.make(intact);
    cache_.Delete(ctx(), "us_alice");
    permanent_.Delete(ctx(), kTailKey + ".unreadable");
    permanent_.Set(ctx(), kTailKey, damaged);

    server_.DenyChain(kUid, NoChain::kShorter);
    EXPECT_THAT(RefusalOf([&] { LoadFromScratch(); }),
                HasSubstr("check_and_store_tail: Stored tail"));
    EXPECT_EQ(Row(permanent_, kTailKey), damaged);

    server_.DenyChain(kUid, std::nullopt);
    EXPECT_EQ(LoadFromScratch(), 2u);
    EXPECT_EQ(Row(permanent_, kTailKey), intact.tail);
    EXPECT_EQ(Row(permanent_, kTailKey + ".unreadable"), damaged);
  }
}

// Earlier releases stored the user chain's tail before its record, and kept
// the tail when the rest of the verification then failed: such a tail is
// past the record, which does not hold it. It stays the floor.
TEST_F(DamagedStoredTailTest, ATailPastALaggingRecordStaysTheFloor) {
  VerifyAlice();
  const SigchainStorage storage(gctx());
  user_sigchain::State record{client::UserChainState()};
  ASSERT_TRUE(storage.FetchUser(ctx(), UserID(kUid), &record));
  storage.StoreUser(ctx(), UserID(kUid), AtItsRoot(record));

  // The chain as the record holds it, without the link past it.
  server_.DenyChain(kUid, NoChain::kShorter);
  EXPECT_THAT(RefusalOf([&] { LoadFromScratch(); }),
              HasSubstr("check_and_store_tail: Stored tail: " + TailHex(2) +
                        " not found on current chain: USER"));
  EXPECT_EQ(Row(permanent_, kTailKey + ".unreadable"), std::nullopt);

  server_.DenyChain(kUid, std::nullopt);
  EXPECT_EQ(LoadFromScratch(), 2u);
}

// The account, ADN and e-mail chains of a member, attached to its verified
// record, which a load of another member of the account may leave behind
// their tails.
class DamagedSideChainTailTest
    : public testing::FetchedUserTest,
      public ::testing::WithParamInterface<std::tuple<Damage, ChainType>> {
 protected:
  using C = testing::ForgedSideChains;

  static std::string IdenOf(ChainType type) {
    switch (type) {
      case ChainType::ACCOUNT:
        return C::kAccountId;
      case ChainType::ADN:
        return C::kAdn;
      default:
        return C::kEmail;
    }
  }
  std::string Key(ChainType type) const {
    return "tail_-" + std::to_string(static_cast<int>(type)) + "-" + IdenOf(type);
  }
  std::optional<Bytes> Row(const localstorage::SQLiteKVStore& table, const std::string& key) {
    Bytes value;
    if (!table.Get(ctx(), key, &value)) return std::nullopt;
    return value;
  }
  testing::Verified LoadGenuine() { return Verify(testing::AllChains(C::kUid), member_.Answer()); }
  // Nothing stored of the user: no tail of any chain, none set aside, no
  // record.
  void forgetEveryTailAndRecord() {
    for (const ChainType type :
         {ChainType::USER, ChainType::ACCOUNT, ChainType::ADN, ChainType::EMAIL}) {
      const std::string tail_key =
          type == ChainType::USER ? "tail_-1-" + std::string(C::kUid) : Key(type);
      permanent_.Delete(ctx(), tail_key);
      permanent_.Delete(ctx(), tail_key + ".unreadable");
    }
    cache_.Delete(ctx(), "us_" + std::string(C::kUid));
  }
  // The side chain of `type` that `user` holds, as it stood at its root.
  static std::unique_ptr<sigchain_utils::IChainState> SideChainAtItsRoot(const User& user,
                                                                         ChainType type) {
    switch (type) {
      case ChainType::ACCOUNT:
        return std::make_unique<account_sigchain::State>(AtItsRoot(*user.AccountChain()));
      case ChainType::ADN:
        return std::make_unique<adn_sigchain::State>(AtItsRoot(*user.ADNChain()));
      default:
        return std::make_unique<email_sigchain::State>(AtItsRoot(*user.EmailChain()));
    }
  }
  testing::AccountMember member_{C::kUid};
  localstorage::Permanent permanent_{&gctx()};
  localstorage::Cache cache_{&gctx()};
};

TEST_P(DamagedSideChainTailTest, TheAttachedChainRebuildsTheFloorWhereTheBytesNameItsTail) {
  const auto& [damage, type] = GetParam();
  const testing::Verified verified = LoadGenuine();
  verified.Rethrow();
  const std::string key = Key(type);
  const std::unique_ptr<sigchain_utils::IChainState> root =
      SideChainAtItsRoot(*verified.user, type);
  Intact intact{Row(permanent_, key).value_or(Bytes{}),
                {},
                Row(permanent_, "tail_-1-" + std::string(C::kUid)).value_or(Bytes{}),
                Row(cache_, "us_" + std::string(C::kUid)).value_or(Bytes{})};
  const SigchainStorage storage(&gctx());
  storage.StoreTail(ctx(), type, IdenOf(type), root->TailLinkHash());
  intact.older_tail = Row(permanent_, key).value_or(Bytes{});

  const Bytes damaged = damage.make(intact);
  ASSERT_NE(damaged, intact.tail);
  permanent_.Set(ctx(), key, damaged);

  const std::string verified_hex =
      hexEncodeUnchecked(type == ChainType::ACCOUNT ? member_.sides.account.back().link_hash
                         : type == ChainType::ADN   ? member_.sides.adn.back().link_hash
                                                    : member_.sides.email.back().link_hash);
  const FloorProbe probe{type, verified_hex,
                         [&] { StoredTailChecks(ctx(), storage, UserID(C::kUid)).Check(*root); },
                         [&] { LoadGenuine().Rethrow(); },
                         [&](const std::string& suffix) { return Row(permanent_, key + suffix); }};
  probe.Expect(damage, intact, damaged);
}

// Another member of the account moved the account chain's tail past this
// member's record, and then the tail record was damaged: the record cannot
// rebuild it, for it is behind. The member's answers as the record holds
// them are refused; the first that reaches the link the bytes still name
// rebuilds it.
TEST_F(DamagedSideChainTailTest, ADamagedTailPastALaggingRecordRecoversWithTheAnswerReachingIt) {
  const std::string key = Key(ChainType::ACCOUNT);
  const size_t behind = member_.sides.account.size() - 1;
  const SigchainStorage storage(&gctx());
  for (const Damage& damage : kDamages) {
    if (damage.kind != Kind::kDamagedTail) continue;
    SCOPED_TRACE(damage.name);
    cache_.Delete(ctx(), "us_" + std::string(C::kUid));
    permanent_.Delete(ctx(), key);
    permanent_.Delete(ctx(), key + ".unreadable");
    Verify(testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(behind)).Rethrow();
    raradiver::v1::LinkHash past;
    past.set_hash(member_.sides.account.back().link_hash);
    storage.StoreTail(ctx(), ChainType::ACCOUNT, C::kAccountId, past);
    Intact intact{Row(permanent_, key).value_or(Bytes{}), {}, {}, {}};
    const Bytes damaged = damage.make(intact);
    permanent_.Set(ctx(), key, damaged);

    EXPECT_THAT(
        RefusalOf([&] {
          Verify(testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(behind)).Rethrow();
        }),
        HasSubstr("check_and_store_tail: Stored tail"));
    EXPECT_EQ(Row(permanent_, key), damaged);

    EXPECT_EQ(RefusalOf([&] { LoadGenuine().Rethrow(); }), "");
    EXPECT_EQ(Row(permanent_, key), intact.tail);
    EXPECT_EQ(Row(permanent_, key + ".unreadable"), damaged);
  }
}

// The same lagging record under bytes that hold no tail at all: the record
// never becomes the floor. A chain below it is refused and rebuilds
// nothing; the genuine answer, past it, is refused once and rebuilds the
// tail record from its own tail, which then holds answers as the lagging
// record stands to it.
TEST_F(DamagedSideChainTailTest, ATailHoldingNoTailPastALaggingRecordIsRebuiltByTheAnswerPastIt) {
  const std::string key = Key(ChainType::ACCOUNT);
  const size_t behind = member_.sides.account.size() - 1;
  const SigchainStorage storage(&gctx());
  for (const Damage& damage : kDamages) {
    if (damage.kind != Kind::kNamesNoTail) continue;
    SCOPED_TRACE(damage.name);
    cache_.Delete(ctx(), "us_" + std::string(C::kUid));
    permanent_.Delete(ctx(), key);
    permanent_.Delete(ctx(), key + ".unreadable");
    const testing::Verified lagging =
        Verify(testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(behind));
    lagging.Rethrow();
    const std::unique_ptr<sigchain_utils::IChainState> root =
        SideChainAtItsRoot(*lagging.user, ChainType::ACCOUNT);
    raradiver::v1::LinkHash past;
    past.set_hash(member_.sides.account.back().link_hash);
    storage.StoreTail(ctx(), ChainType::ACCOUNT, C::kAccountId, past);
    Intact intact{Row(permanent_, key).value_or(Bytes{}),
                  {},
                  {},
                  Row(cache_, "us_" + std::string(C::kUid)).value_or(Bytes{})};
    const Bytes damaged = damage.make(intact);
    permanent_.Set(ctx(), key, damaged);

    EXPECT_THAT(RefusalOf([&] { StoredTailChecks(ctx(), storage, UserID(C::kUid)).Check(*root); }),
                HasSubstr("Stored tail unknown for chain: ACCOUNT: "));
    EXPECT_EQ(Row(permanent_, key), damaged);
    EXPECT_EQ(Row(permanent_, key + ".unreadable"), std::nullopt);

    EXPECT_THAT(RefusalOf([&] { LoadGenuine().Rethrow(); }),
                HasSubstr("; rebuilt from this answer"));
    EXPECT_EQ(Row(permanent_, key), intact.tail);
    EXPECT_EQ(Row(permanent_, key + ".unreadable"), damaged);
    EXPECT_THAT(
        RefusalOf([&] {
          Verify(testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(behind)).Rethrow();
        }),
        HasSubstr("check_and_store_tail: Stored tail: " + hexEncodeUnchecked(past.hash()) +
                  " not found on current chain: ACCOUNT"));
    EXPECT_EQ(RefusalOf([&] { LoadGenuine().Rethrow(); }), "");
  }
}

// A tail record that holds no tail, or is gone, where the lost tail was
// stored with the record of another member of the account, which still
// attaches the account chain at that tail: what this device verified is
// known, if not from the record of the member at hand, which lags or which
// this device never stored. An answer cut below the other member's record
// is a rollback however often it is served; the genuine one loads, after at
// most the one refused load that rebuilds the tail record.
TEST_F(DamagedSideChainTailTest, ARebuiltFloorIsNeverBelowAnotherMembersRecord) {
  const std::string key = Key(ChainType::ACCOUNT);
  const std::string user_tail = "tail_-1-" + std::string(C::kUid);
  const size_t behind = member_.sides.account.size() - 1;
  const SigchainStorage storage(&gctx());
  const testing::Verified latest = LoadGenuine();
  latest.Rethrow();
  const std::optional<Bytes> intact = Row(permanent_, key);
  client::UserChainState other = latest.user->CloneState()->GetState();
  other.mutable_user_id()->set_uid("bob");
  raradiver::v1::LinkHash past;
  past.set_hash(member_.sides.account.back().link_hash);

  struct Case {
    const char* name;
    bool never_loaded;
    // What the tail record holds; none when the row is gone.
    std::optional<Bytes> tail;
  };
  const Case cases[] = {{"its record lags, the bytes hold no tail", false, Bytes{}},
                        {"never loaded, the bytes hold no tail", true, Bytes{}},
                        {"its record lags, the tail row is gone", false, std::nullopt}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    cache_.Delete(ctx(), "us_" + std::string(C::kUid));
    cache_.Delete(ctx(), "us_bob");
    permanent_.Delete(ctx(), key);
    permanent_.Delete(ctx(), key + ".unreadable");
    // Bob's record comes back only after the lagging load, which it would
    // otherwise refuse as a rollback.
    Verify(testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(behind)).Rethrow();
    storage.StoreUser(ctx(), UserID("bob"), user_sigchain::State(other));
    if (row.never_loaded) {
      cache_.Delete(ctx(), "us_" + std::string(C::kUid));
      permanent_.Delete(ctx(), user_tail);
    }
    if (row.tail) {
      storage.StoreTail(ctx(), ChainType::ACCOUNT, C::kAccountId, past);
      permanent_.Set(ctx(), key, *row.tail);
    } else {
      permanent_.Delete(ctx(), key);
    }

    for (int served = 1; served <= 2; ++served) {
      SCOPED_TRACE("cut answer served " + std::to_string(served) + " times");
      EXPECT_THAT(
          RefusalOf([&] {
            Verify(testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(behind)).Rethrow();
          }),
          HasSubstr("check_and_store_tail: Stored tail"));
    }
    const std::string first = RefusalOf([&] { LoadGenuine().Rethrow(); });
    if (!first.empty()) {
      EXPECT_THAT(first, HasSubstr("; rebuilt from this answer"));
    }
    EXPECT_EQ(RefusalOf([&] { LoadGenuine().Rethrow(); }), "");
    EXPECT_EQ(Row(permanent_, key), intact);
  }
}

// A load refused after its side chains passed (here: an attestation that
// does not parse, the last verdict before the commit) writes no tail: a side
// tail is only ever stored with the record that attaches it, so no tail runs
// ahead of the record a damaged tail would be rebuilt from.
TEST_F(DamagedSideChainTailTest, ALoadRefusedAfterItsSideChainsPassedStoresNoTail) {
  const size_t behind = member_.sides.account.size() - 1;
  Verify(testing::AllChains(C::kUid), member_.AnswerAtAccountSeqno(behind)).Rethrow();
  const ChainType kinds[] = {ChainType::ACCOUNT, ChainType::ADN, ChainType::EMAIL};
  std::vector<std::optional<Bytes>> tails;
  for (const ChainType type : kinds) tails.push_back(Row(permanent_, Key(type)));
  const std::optional<Bytes> record = Row(cache_, "us_" + std::string(C::kUid));

  raradiver::v1::GetSigchainResponse refused = member_.Answer();
  refused.mutable_signed_attestation()->set_serialized("\xff\xff");
  EXPECT_NE(RefusalOf([&] { Verify(testing::AllChains(C::kUid), refused).Rethrow(); }), "");
  for (size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(Row(permanent_, Key(kinds[i])), tails[i]) << to_string(kinds[i]);
  }
  EXPECT_EQ(Row(cache_, "us_" + std::string(C::kUid)), record);

  // The genuine answer moves the account tail and the record together.
  LoadGenuine().Rethrow();
  EXPECT_NE(Row(permanent_, Key(ChainType::ACCOUNT)), tails[0]);
  raradiver::v1::LinkHash latest;
  latest.set_hash(member_.sides.account.back().link_hash);
  user_sigchain::State stored{client::UserChainState()};
  ASSERT_TRUE(SigchainStorage(&gctx()).FetchUser(ctx(), UserID(C::kUid), &stored));
  EXPECT_EQ(stored.GetState().other_chains().account_chain().chain_state().tail_hash().hash(),
            latest.hash());
}

// A side tail record that holds no tail, past a record that attaches the
// chain, is rebuilt from an answer only once every check of the load passed
// it. An answer whose side chain reaches past that record but that a later
// check refuses (a fork with an attestation that does not parse, a fork
// without the membership chain naming the member, an e-mail chain that
// releases the address the user chain claims) stores nothing: it cannot
// plant a floor the genuine chain would then be refused against. A chain
// cut below the record is refused alike; the genuine answer rebuilds the
// floor, once refused, and that floor holds the cut and the fork after it.
TEST_F(DamagedSideChainTailTest, ALostSideTailIsRebuiltOnlyByAnAnswerTheWholeLoadAccepts) {
  using Response = raradiver::v1::GetSigchainResponse;
  const testing::AccountMember base = member_;
  testing::AccountMember genuine = base;
  genuine.AddAccountSettings(1);
  testing::AccountMember fork = base;
  fork.AddAccountSettings(2);
  Response unparsable = fork.Answer();
  unparsable.mutable_signed_attestation()->set_serialized("\xff\xff");
  Response unnamed = fork.Answer();
  unnamed.clear_membership_chain();
  Response released = base.Answer();
  testing::AddLinks(released.mutable_email_chain(),
                    {testing::ForgeEmailRelease(base.sides.email, true)});
  Response email_cut = base.Answer();
  email_cut.mutable_email_chain()->DeleteSubrange(1, email_cut.email_chain_size() - 1);

  struct Case {
    const char* name;
    ChainType type;
    const Response& hostile;
    // Below the record that attaches the chain, and the genuine chain past
    // or at it.
    Response cut;
    Response genuine;
    const testing::ForgedLink& genuine_tail;
    // The tail of the chain the record attaches.
    const testing::ForgedLink& record_tail;
  };
  const Case cases[] = {
      {"account fork, attestation unparsable", ChainType::ACCOUNT, unparsable,
       base.AnswerAtAccountSeqno(base.sides.account.size() - 1), genuine.Answer(),
       genuine.sides.account.back(), base.sides.account.back()},
      {"account fork, membership chain gone", ChainType::ACCOUNT, unnamed,
       base.AnswerAtAccountSeqno(base.sides.account.size() - 1), genuine.Answer(),
       genuine.sides.account.back(), base.sides.account.back()},
      {"e-mail address released", ChainType::EMAIL, released, email_cut, base.Answer(),
       base.sides.email.back(), base.sides.email.back()},
  };
  // A shadow's context holds no floor of its own: this context's floor, its
  // witness, is rebuilt from the witness's record, not from the answer.
  enum class LoadKind { kFromScratch, kOnTheHeldUser, kAccountReload, kInAShadow };
  const std::pair<const char*, LoadKind> kinds[] = {{"from scratch", LoadKind::kFromScratch},
                                                    {"on the held user", LoadKind::kOnTheHeldUser},
                                                    {"account reload", LoadKind::kAccountReload},
                                                    {"in a shadow", LoadKind::kInAShadow}};
  const std::string record_key = "us_" + std::string(C::kUid);
  for (const Case& row : cases) {
    for (const auto& [kind_name, kind] : kinds) {
      SCOPED_TRACE(std::string(row.name) + ", " + kind_name);
      const std::string key = Key(row.type);
      forgetEveryTailAndRecord();
      const testing::Verified verified = Verify(testing::AllChains(C::kUid), base.Answer());
      verified.Rethrow();
      const Bytes damaged{};
      permanent_.Set(ctx(), key, damaged);
      const std::optional<Bytes> record = Row(cache_, record_key);
      const bool shadow = kind == LoadKind::kInAShadow;
      const auto load = [&](const Response& answer) {
        return RefusalOf([&] {
          if (shadow)
            return VerifyIn(*NewWitnessedContext(), testing::AllChains(C::kUid), answer).Rethrow();
          const bool held = kind != LoadKind::kFromScratch;
          Verify(testing::AllChains(C::kUid), answer, held ? verified.user : nullptr,
                 kind == LoadKind::kAccountReload)
              .Rethrow();
        });
      };
      const auto loadFromScratch = [&](const Response& answer) {
        return RefusalOf([&] { Verify(testing::AllChains(C::kUid), answer).Rethrow(); });
      };

      for (int served = 1; served <= 2; ++served) {
        SCOPED_TRACE("hostile answer served " + std::to_string(served) + " times");
        const std::string refusal = load(row.hostile);
        EXPECT_NE(refusal, "");
        // The later check's refusal: the floor let the chain on to it.
        EXPECT_THAT(refusal, ::testing::Not(HasSubstr("check_and_store_tail")));
        EXPECT_EQ(Row(permanent_, key), damaged);
        EXPECT_EQ(Row(permanent_, key + ".unreadable"), std::nullopt);
        EXPECT_EQ(Row(cache_, record_key), record);
      }
      EXPECT_THAT(loadFromScratch(row.cut),
                  HasSubstr("Stored tail unknown for chain: " + to_string(row.type) + ": "));
      EXPECT_EQ(Row(permanent_, key), damaged);

      EXPECT_THAT(load(row.genuine), HasSubstr(shadow ? "; rebuilt from the verified record's tail"
                                                      : "; rebuilt from this answer"));
      EXPECT_EQ(Row(permanent_, key + ".unreadable"), damaged);
      EXPECT_EQ(load(row.genuine), "");
      const std::string floor =
          "check_and_store_tail: Stored tail: " +
          hexEncodeUnchecked((shadow ? row.record_tail : row.genuine_tail).link_hash) +
          " not found on current chain: " + to_string(row.type);
      EXPECT_THAT(loadFromScratch(row.cut), HasSubstr(floor));
      if (row.type == ChainType::ACCOUNT && !shadow) {
        EXPECT_THAT(loadFromScratch(fork.Answer()), HasSubstr(floor));
      }
      EXPECT_NE(load(row.hostile), "");
      EXPECT_EQ(loadFromScratch(row.genuine), "");
    }
  }
}

// The account and e-mail tail records both hold no tail, past the record
// that attaches both chains: an answer good for one of them only (the
// other cut below the record) is refused and rebuilds neither, whichever
// of the two it is good for and however many times it is served; one good
// for both rebuilds both, and the next load is held to them.
TEST_F(DamagedSideChainTailTest, TwoLostSideTailsAreRebuiltOnlyByAnAnswerGoodForBoth) {
  using Response = raradiver::v1::GetSigchainResponse;
  const testing::AccountMember base = member_;
  testing::AccountMember genuine = base;
  genuine.AddAccountSettings(1);
  Response email_cut = genuine.Answer();
  email_cut.mutable_email_chain()->DeleteSubrange(1, email_cut.email_chain_size() - 1);
  const Response account_cut = base.AnswerAtAccountSeqno(base.sides.account.size() - 1);
  const struct {
    const char* name;
    const Response& answer;
    ChainType refused;
  } halves[] = {{"good for the account chain only", email_cut, ChainType::EMAIL},
                {"good for the e-mail chain only", account_cut, ChainType::ACCOUNT}};
  // From scratch: over the held user, the links of a cut answer that it
  // holds are skipped, and the chain in hand is the held one.
  const std::pair<const char*, bool> kinds[] = {{"in this context", false}, {"in a shadow", true}};
  const std::string record_key = "us_" + std::string(C::kUid);
  const ChainType lost[] = {ChainType::ACCOUNT, ChainType::EMAIL};
  for (const auto& half : halves) {
    for (const auto& [kind_name, shadow] : kinds) {
      SCOPED_TRACE(std::string(half.name) + ", " + kind_name);
      forgetEveryTailAndRecord();
      const testing::Verified verified = Verify(testing::AllChains(C::kUid), base.Answer());
      verified.Rethrow();
      const Bytes damaged{};
      for (const ChainType type : lost) permanent_.Set(ctx(), Key(type), damaged);
      const std::optional<Bytes> record = Row(cache_, record_key);
      const auto load = [&](const Response& answer) {
        return RefusalOf([&] {
          if (shadow) {
            VerifyIn(*NewWitnessedContext(), testing::AllChains(C::kUid), answer).Rethrow();
          } else {
            Verify(testing::AllChains(C::kUid), answer).Rethrow();
          }
        });
      };

      for (int served = 1; served <= 2; ++served) {
        SCOPED_TRACE("served " + std::to_string(served) + " times");
        EXPECT_THAT(load(half.answer),
                    HasSubstr("Stored tail unknown for chain: " + to_string(half.refused) + ": "));
        for (const ChainType type : lost) {
          SCOPED_TRACE(to_string(type));
          EXPECT_EQ(Row(permanent_, Key(type)), damaged) << "a tail was rebuilt";
          EXPECT_EQ(Row(permanent_, Key(type) + ".unreadable"), std::nullopt);
        }
        EXPECT_EQ(Row(cache_, record_key), record);
      }

      EXPECT_THAT(load(genuine.Answer()), HasSubstr("; rebuilt from"));
      for (const ChainType type : lost) {
        SCOPED_TRACE(to_string(type));
        EXPECT_EQ(Row(permanent_, Key(type) + ".unreadable"), damaged) << "not rebuilt";
      }
      EXPECT_EQ(load(genuine.Answer()), "");
      EXPECT_NE(load(half.answer), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SideForms, DamagedSideChainTailTest,
                         ::testing::Combine(::testing::ValuesIn(kDamages),
                                            ::testing::Values(ChainType::ACCOUNT, ChainType::ADN,
                                                              ChainType::EMAIL)),
                         [](const ::testing::TestParamInfo<std::tuple<Damage, ChainType>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace jexobase
