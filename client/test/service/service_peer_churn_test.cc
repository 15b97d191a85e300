// The identity service through long runs of one kind of churn each: the
// service restarted under its peers, a genuine peer that switches between
// a persistent and a guest device, a peer that clears the service's device
// key cache and asks again, and a hostile peer whose held request is
// cancelled at its caller's deadline. After N rounds, then 4N more, what the
// service holds (threads, descriptors, files, records, shadows, bundles) is
// where the first round left it, and a round costs the genuine key server
// no more than it did.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "ipc/rpc_type.h"
#include "service/hostile_peer_service_fixture.h"
#include "service/peer_pool_share.h"
#include "support/fake_key_server.h"
#include "support/heartbeat_pump.h"
#include "support/hostile_peer.h"
#include "support/peer_instance.h"
#include "support/service_holdings.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::HostilePeer;
using testing::kBob;
using testing::kBobToken;
using testing::kEvilAddress;
using testing::kForgedToken;
using testing::PeerInstance;
using testing::ServiceTestHost;
using testing::ThreadCount;
using Held = testing::ServiceHoldings;

class ServicePeerChurnTest;
using Move = void (*)(ServicePeerChurnTest&, std::uint64_t peer);

struct Churn {
  const char* name;
  Move move;
};

void PrintTo(const Churn& churn, std::ostream* os) { *os << churn.name; }

class ServicePeerChurnTest : public testing::HostilePeerServiceTest,
                             public ::testing::WithParamInterface<Churn> {
 public:
  static constexpr int kRounds = 2;

  // The service's life ends and a new one signs in over the same store and
  // directory, while a guest peer of bob's comes in each life.
  static void restart(ServicePeerChurnTest& t, std::uint64_t peer) {
    PeerInstance& guest = t.pipe.AddPeer(peer, kBob, "hw-bob-guest");
    guest.SetInitUserArgs(guest.InitArgs(t.genuineAddress(), kBobToken, true));
    guest.EnsureDeviceKey();
    t.pipe.RemovePeer(peer);
    t.host.service().Uninit();
    ASSERT_TRUE(t.host.InitAndSignIn());
    t.host.UseManualClock();
  }

  // Bob's genuine peer retries as a guest and back, as the facade's guest
  // retry does, then goes.
  static void switchKinds(ServicePeerChurnTest& t, std::uint64_t peer) {
    HostilePeer switcher(t.pipe, peer);
    (void)switcher.SwitchKinds(kBob, kBobToken, t.genuineAddress(), {{}, {true, false}, {}});
    t.pipe.RemovePeer(peer);
  }

  // A genuine peer of the service's user clears the device key cache (as
  // the facade does after an error answer), asks for the key again, goes.
  static void clearAndAskAgain(ServicePeerChurnTest& t, std::uint64_t peer) {
    PeerInstance& alice = t.pipe.AddPeer(peer, ServiceTestHost::kUID, "hw-alice");
    alice.SignIn(t.genuineAddress(), ServiceTestHost::kAccessToken);
    client::ClearDeviceKeyCacheRPCRequest clear;
    clear.set_uid(ServiceTestHost::kUID);
    (void)alice.Call<RpcType::ClearDeviceKeyCache, client::ClearDeviceKeyCacheRPCResponse>(clear);
    alice.EnsureDeviceKey();
    t.pipe.RemovePeer(peer);
  }

  // A hostile peer's request is held at its own server until its caller's
  // deadline cancels it; the server answers late, and the peer goes.
  static void cancelAtTheDeadline(ServicePeerChurnTest& t, std::uint64_t peer) {
    HostilePeer& hostile = t.AddHostilePeer(peer);
    ASSERT_TRUE(hostile.Claim("mallory", kForgedToken, kEvilAddress));
    t.evil.HoldAnswers("kwk");
    std::future<client::EnsureDeviceKeyRPCResponse>& taking =
        t.UnderWay(hostile.StartTakingDeviceKey("mallory"));
    ASSERT_TRUE(t.pipe.PumpUntil([&] { return !t.evil.HeldRequestIDs().empty(); }));
    const auto answered = [&] {
      return taking.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    EXPECT_TRUE(t.pipe.PumpUntil([&] {
      t.host.clock().Advance(PeerPoolShare::kCallerDeadline + std::chrono::seconds(1));
      return answered();
    }));
    t.evil.HoldAnswers("kwk", false);
    (void)t.evil.ReleaseHeld();
    t.host.pump().Pump(3);
    t.pipe.RemovePeer(peer);
  }

 protected:
  // One round and the idle bound after it: the genuine key server's round
  // trips.
  std::size_t round(int r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const std::size_t before = host.server().Requests().size();
    GetParam().move(*this, next_peer_++);
    EXPECT_TRUE(pipe.IdlePastTheBound()) << "a gone peer's bundle stayed";
    return host.server().Requests().size() - before;
  }

  Held held() { return testing::HoldingsOf(host); }

  // What the service holds, named, for a failure's message.
  std::string holdings() {
    std::string names;
    for (const std::string& key : host.secrets().Keys()) names += "[record " + key + "] ";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(host.cache_dir())) {
      names += "[file " + entry.path().filename().string() + "] ";
    }
    return names;
  }

  void expectAt(const Held& baseline) {
    (void)testing::HeartbeatPump([this] {
      pipe.Heartbeat();
    }).PumpUntil([&] { return held() == baseline; }, std::chrono::seconds(10));
    EXPECT_EQ(held(), baseline) << "holding " << holdings();
  }

  std::uint64_t next_peer_ = 1000;
};

TEST_P(ServicePeerChurnTest, EachRoundGivesBackWhatItTookAndCostsNoMore) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  const std::size_t threads_before_any_peer = ThreadCount();
  (void)round(0);
  host.pump().Pump(3);
  Held baseline = testing::SettledHoldingsOf(host);
  baseline.threads = threads_before_any_peer;
  EXPECT_EQ(baseline.shadows, 0u);
  EXPECT_EQ(baseline.bundles, 0u);
  std::vector<std::size_t> cheapest;
  int r = 1;
  for (const int rounds : {kRounds, 4 * kRounds}) {
    std::size_t least = SIZE_MAX;
    for (int i = 0; i < rounds; ++i, ++r) {
      least = std::min(least, round(r));
      SCOPED_TRACE("after round " + std::to_string(r));
      expectAt(baseline);
    }
    cheapest.push_back(least);
  }
  EXPECT_LE(cheapest[1], cheapest[0]) << "a round cost the key server more as the service ran on";
}

INSTANTIATE_TEST_SUITE_P(
    OneKindEach, ServicePeerChurnTest,
    ::testing::Values(Churn{"Restarts", &ServicePeerChurnTest::restart},
                      Churn{"KindSwitches", &ServicePeerChurnTest::switchKinds},
                      Churn{"ClearsAndAsksAgain", &ServicePeerChurnTest::clearAndAskAgain},
                      Churn{"CancelledAtTheDeadline", &ServicePeerChurnTest::cancelAtTheDeadline}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
