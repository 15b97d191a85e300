// A shadow's context holds no tail of its own for a user it has not loaded
// yet: a guest's context and a one-shot (escrow borrow) context keep their
// database in memory, and a persistent device's own file starts empty. The
// service's own database may hold that user's verified record and tail,
// stored by this device at the same key-server address. Once the key server
// denies the chain it served before (cut short, forked, or "no chain"), a
// load in a shadow's context is held to what this device verified, as the
// service's own load is.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <filesystem>
#include <gsl/util>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/chain_type.h"
#include "core/context.h"
#include "core/ordered_mutex.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/db/conn.h"
#include "runtime/global_context.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "service/service.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user.h"
#include "support/escrow_holder_fixture.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/locked_database_file.h"
#include "support/long_run_rounds.h"
#include "support/no_tail_records.h"
#include "support/peer_instance.h"
#include "support/second_user.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/sql_statement_count.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::FakeChainStorage;
using testing::FakeKeyServer;
using testing::kBob;
using testing::kBobToken;
using testing::kCarol;
using testing::kCarolToken;
using testing::LockedDatabaseFile;
using testing::PeerInstance;
using testing::ServiceTestHost;
using NoChain = FakeKeyServer::NoChain;

constexpr std::uint64_t kAlicesPeer = 7;
constexpr std::uint64_t kShadowPeer = 8;

// The context a peer's load of carol runs in, set up while the key server
// still serves her chain: a guest device of bob's, carol's escrow device
// borrowed (a one-shot context), or a persistent device of bob's, whose
// database is a file of its own.
enum class ShadowContext { kGuest, kOneShot, kPersistent };

std::string NameOf(ShadowContext context) {
  switch (context) {
    case ShadowContext::kGuest:
      return "Guest";
    case ShadowContext::kOneShot:
      return "OneShot";
    case ShadowContext::kPersistent:
      return "Persistent";
  }
  return "";
}

struct FloorCase {
  const char* name;
  ShadowContext context;
  NoChain denial;
};

class ShadowFloorTest : public testing::EscrowHolderServiceTest {
 protected:
  // Carol as the service's own load verified her, stored in its database.
  std::shared_ptr<const User> loadedByTheService() {
    PeerInstance& alice = pipe.AddPeer(kAlicesPeer, ServiceTestHost::kUID, "hw-alice");
    alice.SignIn(host.server().Address(), ServiceTestHost::kAccessToken);
    return alice.LoadUser(LoadUserArg(kCarol).SetForceLatest());
  }

  PeerInstance& peerIn(ShadowContext context) {
    if (context != ShadowContext::kOneShot) {
      PeerInstance& bob = pipe.AddPeer(kShadowPeer, kBob, "hw-bob");
      bob.SignIn(host.server().Address(), kBobToken, context == ShadowContext::kGuest);
      return bob;
    }
    PeerInstance& carol = pipe.AddPeer(kShadowPeer, kCarol, "hw-carol");
    carol.SetInitUserArgs(oneShot(carol, kCarolToken));
    carol.EnsureDeviceKey();
    return carol;
  }

  // The service's database file, the only file a shadow's context of these
  // reads (a persistent device's own file is made when it signs in).
  std::string serviceFile() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(host.cache_dir())) {
      if (entry.path().extension() == ".db") files.push_back(entry.path().string());
    }
    EXPECT_EQ(files.size(), 1U) << "the service's database alone is a file";
    return files.empty() ? "" : files.front();
  }
};

class DeniedChainTest : public ShadowFloorTest,
                        public ::testing::WithParamInterface<FloorCase> {};

TEST_P(DeniedChainTest, ALoadInAShadowsContextIsHeldToTheTailTheServiceStored) {
  const FloorCase& row = GetParam();
  const std::shared_ptr<const User> verified = loadedByTheService();
  ASSERT_GE(verified->GetSeqno(), 2U);
  PeerInstance& peer = peerIn(row.context);

  host.server().DenyChain(kCarol, row.denial);
  std::shared_ptr<const User> taken;
  std::string refusal;
  try {
    taken = peer.LoadUser(LoadUserArg(kCarol).SetForceLatest());
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  EXPECT_NE(refusal.find("check_and_store_tail"), std::string::npos)
      << "not refused as a rollback below the tail the service verified (seqno "
      << verified->GetSeqno() << ", " << verified->GetActiveDevices().size()
      << " active devices); "
      << (taken ? "taken at seqno " + std::to_string(taken->GetSeqno()) + " with " +
                      std::to_string(taken->GetActiveDevices().size()) + " active devices" +
                      (taken->IsAncestor(verified->TailLinkHash()) ? "" : ", not holding it")
                : "refused otherwise: " + refusal);
}

INSTANTIATE_TEST_SUITE_P(
    ShadowContexts, DeniedChainTest,
    ::testing::Values(
        FloorCase{"GuestEmpty", ShadowContext::kGuest, NoChain::kEmpty},
        FloorCase{"GuestNoSigchainError", ShadowContext::kGuest, NoChain::kNoSigchainError},
        FloorCase{"GuestShorter", ShadowContext::kGuest, NoChain::kShorter},
        FloorCase{"GuestFork", ShadowContext::kGuest, NoChain::kFork},
        FloorCase{"OneShotEmpty", ShadowContext::kOneShot, NoChain::kEmpty},
        FloorCase{"OneShotNoSigchainError", ShadowContext::kOneShot, NoChain::kNoSigchainError},
        FloorCase{"OneShotShorter", ShadowContext::kOneShot, NoChain::kShorter},
        FloorCase{"OneShotFork", ShadowContext::kOneShot, NoChain::kFork},
        FloorCase{"PersistentEmpty", ShadowContext::kPersistent, NoChain::kEmpty},
        FloorCase{"PersistentNoSigchainError", ShadowContext::kPersistent,
                  NoChain::kNoSigchainError},
        FloorCase{"PersistentShorter", ShadowContext::kPersistent, NoChain::kShorter},
        FloorCase{"PersistentFork", ShadowContext::kPersistent, NoChain::kFork}),
    [](const auto& info) { return std::string(info.param.name); });

// The service's database locked by another process while a guest loads
// carol: the guest's checks read the service's floor there without taking
// any lock of that file but its records' (only the statements wait out their
// busy time-out), so no lock is taken out of order (a test build reports one
// as this row's failure), no thread waits for a lock another holds across a
// stalled statement, and the load ends, refused for the floor cannot be read.
TEST_F(ShadowFloorTest, ALockedWitnessFileRefusesTheLoadAtItsOwnBusyTimeOut) {
  ASSERT_GE(loadedByTheService()->GetSeqno(), 2U);
  PeerInstance& guest = peerIn(ShadowContext::kGuest);
  const std::string file = serviceFile();
  const std::optional<DeviceKey> device_key =
      host.impl().GetDeviceKeyProvider()->GetDeviceKeyAllowNone();
  ASSERT_TRUE(device_key);

  std::mutex mutex;
  std::vector<LockRank> waited;
  SetOrderedMutexWaitHookForTests([&](LockRank rank) {
    const std::lock_guard<std::mutex> lock(mutex);
    waited.push_back(rank);
  });
  const auto unhook = gsl::finally([] { SetOrderedMutexWaitHookForTests(nullptr); });
  std::string refusal;
  {
    const LockedDatabaseFile locked(file, *device_key);
    try {
      guest.LoadUser(LoadUserArg(kCarol).SetForceLatest());
    } catch (const std::exception& e) {
      refusal = e.what();
    }
  }
  EXPECT_NE(refusal.find("this device's stored floor cannot be read"), std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find("database is locked"), std::string::npos) << refusal;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_THAT(waited, ::testing::IsEmpty());
  }
  // Once the file reads again, the floor it holds is the guest's.
  EXPECT_GE(guest.LoadUser(LoadUserArg(kCarol).SetForceLatest())->GetSeqno(), 2U);
}

// A chain that moved on past what the service verified is no rollback: the
// shadow's context takes it.
class MovedOnChainTest : public ShadowFloorTest,
                         public ::testing::WithParamInterface<ShadowContext> {};

TEST_P(MovedOnChainTest, AChainPastTheTailTheServiceStoredLoads) {
  const std::shared_ptr<const User> verified = loadedByTheService();
  PeerInstance& peer = peerIn(GetParam());

  host.server().StoreChains().PadUserChain(kCarol, 1);
  const std::shared_ptr<const User> taken = peer.LoadUser(LoadUserArg(kCarol).SetForceLatest());
  EXPECT_EQ(taken->GetSeqno(), verified->GetSeqno() + 1);
  EXPECT_TRUE(taken->IsAncestor(verified->TailLinkHash()));
}

using Bytes = std::vector<uint8_t>;

// The tail record of carol's chain in the service's database damaged, and
// what it held before, which the service itself verified: bytes that name no
// tail (no bytes, the schema byte alone, another record's bytes) over her
// tail, or a few bits flipped of the tail of a link past her verified
// record, which the genuine chain then holds.
struct WitnessDamage {
  std::string name;
  // From carol's record and her tail record as the service stored them, and
  // what makes her chain one link longer and gives the tail record of its
  // new tail.
  std::function<std::pair<Bytes, Bytes>(const Bytes& record, const Bytes& intact,
                                        const std::function<Bytes()>& a_link_past)>
      damage;
};

void PrintTo(const WitnessDamage& damage, std::ostream* os) { *os << damage.name; }

std::vector<WitnessDamage> WitnessDamages() {
  std::vector<WitnessDamage> damages;
  for (const testing::NoTailRecord& no_tail : testing::kNoTailRecords) {
    damages.push_back({no_tail.name, [&no_tail](const Bytes& record, const Bytes& intact,
                                                const std::function<Bytes()>&) {
                         return std::make_pair(no_tail.make(record), intact);
                       }});
  }
  damages.push_back({"BitsFlippedOfALinkPast", [](const Bytes&, const Bytes&,
                                                  const std::function<Bytes()>& a_link_past) {
                       const Bytes past = a_link_past();
                       Bytes flipped = past;
                       flipped.back() ^= 0x11;
                       return std::make_pair(flipped, past);
                     }});
  return damages;
}

// The damaged record, with the service never loading her again: a shadow's
// load mends it as the service's own load would, with what the service
// verified (never the shadow's own tail), so a rolled-back chain is refused,
// the genuine chain loads in the shadow, and the record is whole again with
// the bytes it held kept aside.
class DamagedWitnessRecordTest
    : public ShadowFloorTest,
      public ::testing::WithParamInterface<std::tuple<ShadowContext, WitnessDamage>> {
 protected:
  std::optional<Bytes> Row(const localstorage::SQLiteKVStore& table, const std::string& key) {
    Bytes value;
    if (!table.Get(ctx_, key, &value)) return std::nullopt;
    return value;
  }
  // A row of carol's tail record, in the service's database.
  std::optional<Bytes> TailRow(const std::string& suffix = "") {
    return Row(localstorage::Permanent(host.impl().GetGCtx()), tail_key_ + suffix);
  }

  std::string RefusalOf(PeerInstance& peer) {
    try {
      peer.LoadUser(LoadUserArg(kCarol).SetForceLatest());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Carol's tail record damaged once the service verified her: what it is
  // to hold once mended.
  Bytes Damage(const WitnessDamage& damage) {
    const std::optional<Bytes> intact = TailRow();
    EXPECT_TRUE(intact) << "the service stored no tail of carol's chain";
    const std::optional<Bytes> record =
        Row(localstorage::Cache(host.impl().GetGCtx()), "us_" + std::string(kCarol));
    EXPECT_TRUE(record) << "the service stored no record of carol";
    const auto a_link_past = [this] {
      FakeChainStorage& chains = host.server().StoreChains();
      chains.PadUserChain(kCarol, 1);
      raradiver::v1::LinkHash past;
      past.set_hash(chains.TailForge(ChainType::USER, kCarol).tail());
      SigchainStorage(host.impl().GetGCtx()).StoreTail(ctx_, ChainType::USER, kCarol, past);
      return TailRow().value_or(Bytes{});
    };
    const auto [damaged, mended] =
        damage.damage(record.value_or(Bytes{}), intact.value_or(Bytes{}), a_link_past);
    localstorage::Permanent(host.impl().GetGCtx()).Set(ctx_, tail_key_, damaged);
    damaged_ = damaged;
    return mended;
  }

  const std::shared_ptr<Context> ctx_ = Context::NewMainThreadContext(Context::JB_SERVICE);
  const std::string tail_key_ = testing::TailRecordKey(ChainType::USER, kCarol);
  Bytes damaged_;
};

TEST_P(DamagedWitnessRecordTest, TheGenuineChainLoadsInAShadowAndMendsTheRecord) {
  const auto& [context, damage] = GetParam();
  loadedByTheService();
  PeerInstance& peer = peerIn(context);
  const Bytes mended = Damage(damage);

  host.server().DenyChain(kCarol, NoChain::kShorter);
  EXPECT_NE(RefusalOf(peer).find("check_and_store_tail"), std::string::npos)
      << "a chain cut below what the service verified was not refused as a rollback";
  host.server().DenyChain(kCarol, std::nullopt);
  EXPECT_EQ(RefusalOf(peer), "") << "the genuine chain refused over the service's damaged record";
  EXPECT_EQ(TailRow(), mended);
  EXPECT_EQ(TailRow(".unreadable"), damaged_);
}

// A guest's loads, round after round, each over the service's tail record of
// carol damaged anew (the same damage each time): every load mends it, and
// the service's database rows, the statements a round runs on the service's
// connection, the descriptors and the threads stay as the first round left
// them.
TEST_F(DamagedWitnessRecordTest, RoundsOfMendsInAShadowLeaveWhatTheFirstLeft) {
  ASSERT_GE(loadedByTheService()->GetSeqno(), 2U);
  GlobalContext* service = host.impl().GetGCtx();
  const localstorage::Permanent permanent(service);
  const localstorage::Cache cache(service);
  const std::optional<Bytes> intact = Row(permanent, tail_key_);
  ASSERT_TRUE(intact);
  PeerInstance& guest = peerIn(ShadowContext::kGuest);
  const auto rows = [&] {
    return permanent.KeysWithPrefix(ctx_, "").size() + cache.KeysWithPrefix(ctx_, "").size();
  };
  const auto round = [&](size_t) {
    permanent.Set(ctx_, tail_key_, {});
    const testing::SqlStatementCount count(*service);
    EXPECT_GE(guest.LoadUser(LoadUserArg(kCarol).SetForceLatest())->GetSeqno(), 2U);
    EXPECT_EQ(Row(permanent, tail_key_), intact);
    return count.Count();
  };
  // The first mend sets the damaged bytes aside; later ones find them kept.
  round(0);
  const std::uint64_t statements = round(0);
  const size_t stored = rows();
  const size_t descriptors = testing::OpenDescriptorCount();
  const size_t threads = testing::ThreadCount();
  testing::RunNThen4NRounds(
      4, [&](size_t r) { EXPECT_EQ(round(r), statements) << "round " << r; },
      [&](size_t) {
        EXPECT_EQ(rows(), stored);
        EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
        EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
      });
}

INSTANTIATE_TEST_SUITE_P(
    ShadowContexts, DamagedWitnessRecordTest,
    ::testing::Combine(::testing::Values(ShadowContext::kGuest, ShadowContext::kOneShot,
                                         ShadowContext::kPersistent),
                       ::testing::ValuesIn(WitnessDamages())),
    [](const auto& info) {
      return NameOf(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

// The service's database write-locked by another process (it still reads)
// while a guest's load reads carol's damaged tail record there: the repair,
// made under the tails locks every load of carol or bob waits for, never
// waits for the other process's lock. It is left for a later load; the floor
// it would have written holds the guest's loads all the same, and the first
// load once the file is free mends the record.
TEST_F(DamagedWitnessRecordTest, ARepairOverAWriteLockedWitnessFileWaitsForNoOtherProcess) {
  loadedByTheService();
  PeerInstance& guest = peerIn(ShadowContext::kGuest);
  const Bytes intact = Damage(WitnessDamages().front());
  const std::optional<DeviceKey> device_key =
      host.impl().GetDeviceKeyProvider()->GetDeviceKeyAllowNone();
  ASSERT_TRUE(device_key);
  const std::string file = serviceFile();

  std::atomic<int> waits{0};
  db::SetBusyWaitHookForTests([&waits] { ++waits; });
  const auto unhook = gsl::finally([] { db::SetBusyWaitHookForTests(nullptr); });
  {
    const LockedDatabaseFile locked(file, *device_key, LockedDatabaseFile::Hold::kWriteLock);
    host.server().DenyChain(kCarol, NoChain::kShorter);
    EXPECT_NE(RefusalOf(guest).find("check_and_store_tail"), std::string::npos);
    host.server().DenyChain(kCarol, std::nullopt);
    EXPECT_EQ(RefusalOf(guest), "");
    EXPECT_EQ(waits.load(), 0) << "a load waited for another process's lock of the file";
    EXPECT_EQ(TailRow(), damaged_) << "written through another's write lock";
  }
  EXPECT_EQ(RefusalOf(guest), "");
  EXPECT_EQ(TailRow(), intact);
  EXPECT_EQ(TailRow(".unreadable"), damaged_);
}

INSTANTIATE_TEST_SUITE_P(ShadowContexts, MovedOnChainTest,
                         ::testing::Values(ShadowContext::kGuest, ShadowContext::kOneShot,
                                           ShadowContext::kPersistent),
                         [](const auto& info) { return NameOf(info.param); });

}  // namespace
}  // namespace jexobase
