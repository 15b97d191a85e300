// What the service keeps of its peers is bounded whatever the peers do: a
// host clock that steps back, a burst of fresh numbers inside the idle
// bound, and rounds of guest peers that go and come back under fresh
// numbers or across service restarts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "ipc/rpc_type.h"
#include "runtime/db_test_support.h"
#include "service/service.h"
#include "service/service_handler.h"
#include "support/fake_key_server.h"
#include "support/hostile_peer.h"
#include "support/in_memory_secret_store.h"
#include "support/manual_clock.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"

namespace jexobase::testing {
namespace {

using std::chrono::seconds;

constexpr std::uint64_t kOwnPeer = 7;
constexpr std::chrono::nanoseconds kBound = Service::kPeerIdleBound;
const std::string kEvilAddress = "https://evil.test";

// A host clock whose civil time the host may set back (a time-zone fix, a
// time server's correction) while its monotonic time runs on.
class SteppableClock : public ManualClock {
 public:
  std::int64_t UTCnow() const override { return ManualClock::UTCnow() + step_.load(); }
  void StepCivilTime(std::chrono::nanoseconds by) { step_ += by.count(); }

 private:
  std::atomic<std::int64_t> step_{0};
};

class ServicePeerBoundsTest : public ::testing::Test {
 protected:
  ServicePeerBoundsTest() {
    host_ = std::make_unique<ServiceTestHost>(server_, secrets_, dir_.str());
    host_->AlsoServe(evil_);
    pipe_ = std::make_unique<ServicePeerPipe>(*host_);
  }
  void SetUp() override { startService(); }

  void startService() {
    ASSERT_TRUE(host_->InitAndSignIn());
    host_->impl().SetClock(&clock_);
  }
  void restartService() {
    host_->service().Uninit();
    startService();
  }
  void idleFor(std::chrono::nanoseconds by) {
    clock_.Advance(by);
    pipe_->Heartbeat();
  }
  // The service's own user's genuine peer proves itself and its process
  // ends.
  void ownPeerComesAndGoes() {
    pipe_->AddPeer(kOwnPeer, ServiceTestHost::kUID, "hw-peer-7")
        .SignIn(server_.Address(), ServiceTestHost::kAccessToken);
    pipe_->RemovePeer(kOwnPeer);
  }
  std::size_t files() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.str())) {
      ++count;
    }
    return count;
  }

  FakeKeyServer server_;
  FakeKeyServer evil_{kEvilAddress};
  InMemorySecretStore secrets_;
  TempDir dir_;
  SteppableClock clock_;
  std::unique_ptr<ServiceTestHost> host_;
  std::unique_ptr<ServicePeerPipe> pipe_;
};

// The idle bound is a span of time: the host setting its civil clock back
// neither keeps an ended peer's bundle and proof past the bound nor, set
// forward, takes a busy one's.
TEST_F(ServicePeerBoundsTest, TheIdleBoundRunsOnTheMonotonicClock) {
  ownPeerComesAndGoes();
  clock_.StepCivilTime(-std::chrono::hours(1));
  idleFor(kBound);
  EXPECT_EQ(host_->impl().PeerBundleCount(), 0u) << "the bound waited for the civil time to return";
  HostilePeer reuser(*pipe_, kOwnPeer);
  EXPECT_FALSE(reuser.TakeDeviceKey(ServiceTestHost::kUID))
      << "a process given the number past the bound got the ended peer's key";
}

// A hostile process that starts again and again under fresh numbers, each
// time taking a device of a made-up user at its own server (a shadow with
// its database open), holds the threads and open databases of as many
// peers as the service keeps bundles for, however often it started within
// the idle bound: the bundle idle longest gives way to the fresh one, and N
// and 4N starts cost the same.
TEST_F(ServicePeerBoundsTest, FreshNumbersWithinTheBoundHoldNoMoreThreadsOrDescriptors) {
  std::uint64_t next = 1000;
  const auto burst = [&](std::size_t numbers) {
    for (std::size_t n = 0; n < numbers; ++n, ++next) {
      HostilePeer hostile(*pipe_, next);
      (void)hostile.Squat("made-up-" + std::to_string(next), "forged-token", kEvilAddress);
      pipe_->RemovePeer(next);
    }
    pipe_->Heartbeat();
    return std::pair{ThreadCount(), OpenDescriptorCount()};
  };
  constexpr std::size_t kN = Service::kMaxPeerBundles;
  const auto after_n = burst(kN);
  EXPECT_EQ(host_->impl().PeerBundleCount(), kN);
  const auto after_5n = burst(4 * kN);
  EXPECT_EQ(host_->impl().PeerBundleCount(), kN);
  EXPECT_EQ(ThreadCountOnceAtMost(after_n.first), after_n.first) << "threads";
  EXPECT_EQ(after_5n.second, after_n.second) << "open descriptors";
}

// One round of a peer that names a user, is served a device key, ends, and
// passes the bound; the next round's peer differs from it in one thing.
struct PeerRound {
  const char* name;
  bool guest;
  bool fresh_number;
  bool fresh_user;
  bool restart;
};

void PrintTo(const PeerRound& row, std::ostream* out) { *out << row.name; }

class ServicePeerRoundsTest : public ServicePeerBoundsTest,
                              public ::testing::WithParamInterface<PeerRound> {
 protected:
  void round(int r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const PeerRound& row = GetParam();
    const std::uint64_t number = row.fresh_number ? 2000 + r : 9;
    const std::string uid = row.fresh_user ? "carol-" + std::to_string(r) : "carol";
    HostilePeer peer(*pipe_, number);
    ASSERT_TRUE(peer.SwitchKinds(uid, "carol-token", kEvilAddress,
                                 {HostileClaimMode{.ephemeral = row.guest}}))
        << "no device key served";
    pipe_->RemovePeer(number);
    idleFor(kBound);
    ASSERT_EQ(host_->impl().PeerBundleCount(), 0u);
    ASSERT_EQ(host_->impl().ShadowCount(), 0u);
    if (row.restart) {
      ASSERT_NO_FATAL_FAILURE(restartService());
    }
  }
  std::pair<std::size_t, std::size_t> held() const { return {files(), secrets_.size()}; }
};

TEST_P(ServicePeerRoundsTest, FilesAndSecretStoreRecordsComeBackAfterNAnd4NRounds) {
  constexpr int kN = 1;
  ASSERT_NO_FATAL_FAILURE(round(0));
  const auto baseline = held();
  int r = 1;
  for (const int rounds : {kN, 4 * kN}) {
    for (int i = 0; i < rounds; ++i, ++r) {
      ASSERT_NO_FATAL_FAILURE(round(r));
    }
    EXPECT_EQ(held().first, baseline.first) << "cache files after round " << r - 1;
    EXPECT_EQ(held().second, baseline.second) << "secret-store records after round " << r - 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, ServicePeerRoundsTest,
    ::testing::Values(PeerRound{"PersistentSameNumberAndUser", false, false, false, false},
                      PeerRound{"PersistentSameNumberAcrossRestarts", false, false, false, true},
                      PeerRound{"GuestFreshNumbers", true, true, false, false},
                      PeerRound{"GuestAcrossRestarts", true, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase::testing
