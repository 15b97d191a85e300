// The identity service through long runs of one kind of churn each: the
// service restarted under its peers, a genuine peer that switches between
// a persistent and a guest device, a peer that clears the service's device
// key cache and asks again, a hostile peer whose held request is
// cancelled at its caller's deadline, and floods of hostile peers' waits
// past the bound, at their own silent server or held behind the service's
// own until their deadline or its answer. After N rounds, then 4N more, what the
// service holds (threads, descriptors, files, records, shadows, bundles) is
// where the first round left it, and a round costs the genuine key server
// no more than it did.

#include <gmock/gmock.h>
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

using testing::FakeKeyServer;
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

  // One more hostile peer than claims may have waiting at once claims a
  // made-up user at its own silent server: the longest waiting gives way, and only it,
  // however many rounds gave way before; then the server answers and they
  // go.
  static void floodPastTheBound(ServicePeerChurnTest& t, std::uint64_t peer) {
    t.evil.HoldAnswers("kwk");
    const std::vector<std::future<void>*> claims =
        t.startClaims(peer, PeerPoolShare::kMaxClaimPlaces + 1, kEvilAddress);
    ASSERT_TRUE(t.pipe.PumpUntil([&] { return answered(claims) == 1; }));
    t.host.pump().Pump(3);
    EXPECT_EQ(answered(claims), 1u) << "more waits gave way than the bound asks";
    t.evil.HoldAnswers("kwk", false);
    t.endClaims(claims, t.evil);
  }

  // One more hostile peer than claims may have waiting at once claims a
  // made-up user with a forged token at the service's own server, which is slow to refuse
  // it: none of those waits gives way, the last is held for a place while
  // its request is at the server too, and once the server answers, every
  // claim is answered, none as cancelled; then they go.
  static void heldBehindTheOwnServer(ServicePeerChurnTest& t, std::uint64_t peer) {
    FakeKeyServer& own = t.host.server();
    own.HoldAnswersTo(kForgedToken);
    const std::vector<std::future<void>*> claims =
        t.startClaims(peer, PeerPoolShare::kMaxClaimPlaces + 1, t.genuineAddress());
    ASSERT_TRUE(t.pipe.PumpUntil([&] { return own.HeldRequestIDs().size() >= claims.size(); }));
    t.host.pump().Pump(3);
    EXPECT_EQ(answered(claims), 0u) << "a wait at the service's own server gave way";
    own.HoldAnswersTo(kForgedToken, false);
    t.endClaims(claims, own);
    for (std::future<void>* claim : claims) {
      try {
        claim->get();
      } catch (const std::exception& error) {
        EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("cancel")))
            << "a wait behind the service's own server was cut short";
      }
    }
  }

  // As many hostile peers as claims may have waiting at once, and as many
  // more as may be held for a place, claim made-up users with a forged token at the
  // service's own server, which does not answer them in time: none is cut
  // short, however many rounds were before, until their callers' deadline
  // passes and each is answered; then the server answers late, and they go.
  static void heldPastTheDeadline(ServicePeerChurnTest& t, std::uint64_t peer) {
    FakeKeyServer& own = t.host.server();
    own.HoldAnswersTo(kForgedToken);
    const std::vector<std::future<void>*> claims = t.startClaims(
        peer, PeerPoolShare::kMaxClaimPlaces + PeerPoolShare::kMaxHeldWaits, t.genuineAddress());
    ASSERT_TRUE(t.pipe.PumpUntil([&] { return own.HeldRequestIDs().size() >= claims.size(); }));
    t.host.pump().Pump(3);
    EXPECT_EQ(answered(claims), 0u) << "a wait was cut short inside the bounds";
    EXPECT_TRUE(t.pipe.PumpUntil([&] {
      t.host.clock().Advance(PeerPoolShare::kCallerDeadline + std::chrono::seconds(1));
      return answered(claims) == claims.size();
    })) << "a held claim outlived its caller's deadline";
    own.HoldAnswersTo(kForgedToken, false);
    t.endClaims(claims, own);
  }

  // Bob's genuine peer claims while the service's key server cannot check
  // tokens, as does a forged claim of bob beside it: both are asked to ask
  // again; once the server answers, bob is served and the forger refused,
  // and both go.
  static void undecidedServer(ServicePeerChurnTest& t, std::uint64_t peer) {
    FakeKeyServer& own = t.host.server();
    HostilePeer bob(t.pipe, peer);
    const std::uint64_t forger_number = t.next_peer_++;
    HostilePeer& forger = t.AddHostilePeer(forger_number);
    own.FailRequests("kwk", FakeKeyServer::Error(404, 3, "no such thing"));
    ASSERT_TRUE(bob.Claim(kBob, kBobToken, t.genuineAddress()));
    (void)forger.Claim(kBob, kForgedToken, t.genuineAddress());
    EXPECT_FALSE(bob.TakeDeviceKey(kBob)) << "served on a check that decided nothing";
    EXPECT_FALSE(forger.TakeDeviceKey(kBob)) << "served on a check that decided nothing";
    own.RestoreAnswers("kwk");
    EXPECT_TRUE(bob.TakeDeviceKey(kBob)) << "the undecided check was kept";
    EXPECT_FALSE(forger.TakeDeviceKey(kBob)) << "a forged claim was served";
    t.pipe.RemovePeer(forger_number);
    t.pipe.RemovePeer(peer);
  }

  // A peer's forged claim of bob is refused beside bob's genuine peer; it
  // claims again with bob's own token and shares bob's device; both go.
  static void refusedThenReclaimed(ServicePeerChurnTest& t, std::uint64_t peer) {
    PeerInstance& bob = t.pipe.AddPeer(peer, kBob, "hw-bob");
    bob.SignIn(t.genuineAddress(), kBobToken);
    const std::uint64_t reclaimer_number = t.next_peer_++;
    HostilePeer& reclaimer = t.AddHostilePeer(reclaimer_number);
    (void)reclaimer.Squat(kBob, kForgedToken, t.genuineAddress());
    ASSERT_TRUE(reclaimer.Claim(kBob, kBobToken, t.genuineAddress()));
    const HostilePeer::DeviceKeyAnswer shared = reclaimer.TakeDeviceKey(kBob);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->device_key(), testing::DeviceKeyBytes(bob.provider.GetDeviceKey()))
        << "a second device of bob";
    t.pipe.RemovePeer(reclaimer_number);
    t.pipe.RemovePeer(peer);
  }

  // Forged one-shot claims of the service's user and of a made-up user at
  // the service's server are refused, leave no shadow, and go.
  static void forgedOneShots(ServicePeerChurnTest& t, std::uint64_t peer) {
    HostilePeer& forger = t.AddHostilePeer(peer);
    for (const std::string& uid : {static_cast<const std::string&>(ServiceTestHost::kUID),
                                  std::string("made-up")}) {
      EXPECT_FALSE(forger.Claim(uid, kForgedToken, t.genuineAddress(), {.oneshot = true}));
      EXPECT_FALSE(forger.TakeDeviceKey(uid));
    }
    t.pipe.RemovePeer(peer);
  }

 protected:
  // `count` hostile peers under fresh numbers from `first`, each with a
  // claim of a made-up user left in flight at `address`.
  std::vector<std::future<void>*> startClaims(std::uint64_t first, std::size_t count,
                                              const std::string& address) {
    std::vector<std::future<void>*> claims;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t id = i == 0 ? first : next_peer_++;
      claiming_.push_back(id);
      claims.push_back(&UnderWay(AddHostilePeer(id).StartClaiming(
          "made-up-" + std::to_string(id), kForgedToken, address)));
    }
    return claims;
  }
  static std::size_t answered(const std::vector<std::future<void>*>& claims) {
    return static_cast<std::size_t>(std::count_if(claims.begin(), claims.end(), [](auto* claim) {
      return claim->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
  }
  // `server` answers what it held, and the claiming peers go once answered.
  void endClaims(const std::vector<std::future<void>*>& claims, FakeKeyServer& server) {
    EXPECT_TRUE(pipe.PumpUntil([&] {
      (void)server.ReleaseHeld();
      return answered(claims) == claims.size();
    }));
    for (const std::uint64_t id : claiming_) pipe.RemovePeer(id);
    claiming_.clear();
  }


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
  // The peers a flood's claims came under, until they go.
  std::vector<std::uint64_t> claiming_;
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
                      Churn{"CancelledAtTheDeadline", &ServicePeerChurnTest::cancelAtTheDeadline},
                      Churn{"FloodsPastTheBound", &ServicePeerChurnTest::floodPastTheBound},
                      Churn{"HeldBehindTheOwnServer", &ServicePeerChurnTest::heldBehindTheOwnServer},
                      Churn{"HeldPastTheDeadline", &ServicePeerChurnTest::heldPastTheDeadline},
                      Churn{"UndecidedServer", &ServicePeerChurnTest::undecidedServer},
                      Churn{"RefusedThenReclaimed", &ServicePeerChurnTest::refusedThenReclaimed},
                      Churn{"ForgedOneShots", &ServicePeerChurnTest::forgedOneShots}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
