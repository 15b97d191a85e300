// Peers of the identity service acting with one thing changed from the
// attacks the service already withstands: a check of a shadow's owner that
// once could not complete, a claim of the user whose sign-in is still
// waiting for the key server, and more hostile peers holding requests at a
// silent server than the service keeps threads for. Each request is
// answered by its caller's deadline, and a genuine peer is never locked out
// for good.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "core/raradiver_error_code.h"
#include "devicekeys/device_key_provider.h"
#include "ipc/rpc_type.h"
#include "raradiver/v1/raradiver.pb.h"
#include "service/hostile_peer_service_fixture.h"
#include "service/peer_pool_share.h"
#include "service/service.h"
#include "support/fake_key_server.h"
#include "support/heartbeat_pump.h"
#include "support/hostile_peer.h"
#include "support/manual_clock.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"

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

constexpr std::uint64_t kGenuinePeer = 7;
constexpr std::uint64_t kSecondGenuinePeer = 9;
constexpr std::uint64_t kProber = 20;
constexpr std::uint64_t kFirstHostilePeer = 100;
const UserID kCarol{"carol"};

class ServicePeerVariantsTest : public testing::HostilePeerServiceTest {
 protected:
};

// Bob's first peer signs in while the key server cannot answer the check of
// its shadow's owner (an error that is no refusal). The owner is served its
// device all the same; bob's second peer then comes once the server has
// recovered. A check that could not complete refuses for a while, never for
// good: the second peer is let in on one of its retries, though the first
// peer asks nothing more.
TEST_F(ServicePeerVariantsTest,
       AnOwnersUnfinishedCheckRefusesASecondPeerOnlyUntilTheServerAnswers) {
  ASSERT_TRUE(host.InitAndSignIn());
  PeerInstance& bob = pipe.AddPeer(kGenuinePeer, kBob, "hw-bob");
  bob.SetInitUserArgs(bob.InitArgs(genuineAddress(), kBobToken));
  // Bob's device is new: the server knows no key-wrapping key for it until
  // it is posted, and the check that follows the post still finds none (a
  // server that has not caught up with its own write).
  host.server().FailNextRequests("kwk",
                                 FakeKeyServer::Error(404, RARADIVER_ERROR_CODE_KWK_NOT_FOUND,
                                                      "KWK not found for this device"),
                                 3);
  ASSERT_NO_THROW(bob.EnsureDeviceKey());
  ASSERT_TRUE(bob.provider.HasDeviceKey());

  PeerInstance& bob_again = pipe.AddPeer(kSecondGenuinePeer, kBob, "hw-bob-2");
  std::string last_refusal;
  bool served = false;
  for (int attempt = 0; attempt < 3 && !served; ++attempt) {
    try {
      bob_again.SignIn(genuineAddress(), kBobToken);
      served = bob_again.provider.HasDeviceKey();
    } catch (const std::exception& e) {
      last_refusal = e.what();
    }
  }
  EXPECT_TRUE(served) << "bob's second peer stays refused: " << last_refusal;
}

// A hostile peer names a made-up user at a key server of its own, as a
// persistent and as a guest device. That server hears of the peer's own
// user and token only: nothing it is asked names the user the service runs
// as, whom no answer to the peer tells either.
TEST_F(ServicePeerVariantsTest, AJoinCheckNamesOnlyThePeersOwnUserToItsServer) {
  ASSERT_TRUE(host.InitAndSignIn());
  HostilePeer hostile{pipe, kFirstHostilePeer};
  (void)hostile.Claim("made-up", kForgedToken, kEvilAddress);
  (void)hostile.Claim("made-up-guest", kForgedToken, kEvilAddress, {.ephemeral = true});

  ASSERT_FALSE(evil.Requests().empty());
  for (const auto& request : evil.Requests()) {
    if (request.path != "kwk") continue;
    raradiver::v1::GetKeyWrappingKeyRequest asked;
    ASSERT_TRUE(asked.ParseFromString(request.arg));
    EXPECT_NE(asked.uid().uid(), static_cast<const std::string&>(ServiceTestHost::kUID))
        << "the peer's server was asked about the service's user: " << request.endpoint;
  }
}

// A hostile peer claims bob with a forged token at the service's own key
// server, whether or not another peer runs as bob there. The server's
// refusal of the token is taken as final: one request, as for a token it
// accepts, rather than a refusal retried on the client's schedule.
class ServiceRefusedJoinTest : public ServicePeerVariantsTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceRefusedJoinTest, ARefusedJoinCheckAsksTheServerOnce) {
  ASSERT_TRUE(host.InitAndSignIn());
  if (GetParam()) {
    PeerInstance& bob = pipe.AddPeer(kGenuinePeer, kBob, "hw-bob");
    bob.SignIn(genuineAddress(), kBobToken);
  }
  const auto kwk_requests = [&] {
    std::size_t count = 0;
    for (const auto& request : host.server().Requests()) count += request.path == "kwk" ? 1 : 0;
    return count;
  };
  const std::size_t before = kwk_requests();
  HostilePeer hostile{pipe, kFirstHostilePeer};
  (void)hostile.Claim(kBob, kForgedToken, genuineAddress());
  EXPECT_EQ(kwk_requests() - before, 1U);
}

INSTANTIATE_TEST_SUITE_P(BobsOrNobodysShadow, ServiceRefusedJoinTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "AnotherPeerRunsAsBob"
                                                         : "NobodyRunsAsBob");
                         });

// A genuine peer of the service's user clears the device key cache (as the
// facade does after any error answer) while the key server cannot hand out
// the key-wrapping key that reopens the service's stored device. Once the
// server answers again, the signed-in service is keyed again by itself: no
// other peer has to ask first.
TEST_F(ServicePeerVariantsTest, AServiceLeftKeylessByAClearRekeysItselfOnceTheServerAnswers) {
  ASSERT_TRUE(host.InitAndSignIn());
  ClearWhileTheKeyServerFails(kGenuinePeer);
  EXPECT_FALSE(host.service().InitUserPersistentAuthComplete(ServiceTestHost::kUID))
      << "a keyless service called its sign-in complete";
  host.server().RestoreAnswers("kwk");
  host.UseManualClock();
  // The service's beats, with no peer asking, while its clock runs a
  // second at a time once its threads are settled.
  EXPECT_TRUE(
      testing::HeartbeatPump([&] { pipe.Heartbeat(); })
          .PumpWithClocksUntil([&] { return host.impl().GetDeviceKeyProvider()->HasDeviceKey(); },
                               {&host.clock()}))
      << "the signed-in service stays keyless until a peer asks";
  EXPECT_TRUE(host.service().InitUserPersistentAuthComplete(ServiceTestHost::kUID));
}

// A peer claims a user while the service's sign-in waits for the key
// server. Whether or not the user is the one being signed in, the claim is
// answered by its caller's deadline: the service's clock passes it while
// the sign-in still waits.
struct ClaimDuringSignIn {
  const char* name;
  UserID uid;
};

void PrintTo(const ClaimDuringSignIn& row, std::ostream* os) { *os << row.name; }

class ServiceClaimDuringSignInTest : public ServicePeerVariantsTest,
                                     public ::testing::WithParamInterface<ClaimDuringSignIn> {};

TEST_P(ServiceClaimDuringSignInTest, AClaimIsAnsweredByItsCallersDeadline) {
  host.Init();
  host.UseManualClock();
  // Only the sign-in's own requests wait: the claim's checks are answered.
  host.server().HoldAnswersTo(ServiceTestHost::kAccessToken);
  host.SignIn();
  ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));

  PeerInstance& prober = pipe.AddPeer(kProber, "prober", "hw-prober");
  client::SetInitUserArgsRPCRequest claim = prober.InitArgs(genuineAddress(), kForgedToken);
  claim.set_uid(GetParam().uid);
  std::future<client::SetInitUserArgsRPCResponse>& answer = UnderWay(
      prober.StartCall<RpcType::SetInitUserArgs, client::SetInitUserArgsRPCResponse>(claim));
  // Each turn moves the clock past the deadline of whatever the service
  // has in hand by then: the claim reaches it on a thread of its own.
  EXPECT_TRUE(pipe.PumpUntil([&] {
    host.clock().Advance(PeerPoolShare::kCallerDeadline + std::chrono::seconds(1));
    return !pipe.AnswersTo(kProber).empty();
  })) << "the claim was not answered while the sign-in waited";
  EXPECT_TRUE(host.app().InitAnswers().empty()) << "the sign-in ended meanwhile";

  host.server().HoldAnswersTo(ServiceTestHost::kAccessToken, false);
  host.server().ReleaseHeld();
  (void)pipe.PumpUntil([&] { return !host.app().InitAnswers().empty(); });
  (void)pipe.PumpUntil(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

// With the service's clock standing still, a claim with a forged token is
// answered while the sign-in still waits for the key server, whether it
// names the user being signed in or another: nothing it waits for tells
// that a sign-in of that user is under way.
TEST_P(ServiceClaimDuringSignInTest, AForgedClaimIsAnsweredWhileTheSignInWaits) {
  host.Init();
  host.UseManualClock();
  host.server().HoldAnswersTo(ServiceTestHost::kAccessToken);
  host.SignIn();
  ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));

  std::future<void>& answer = UnderWay(
      AddHostilePeer(kProber).StartClaiming(GetParam().uid, kForgedToken, genuineAddress()));
  EXPECT_TRUE(pipe.PumpUntil([&] {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the claim waited for the sign-in";
  EXPECT_TRUE(host.app().InitAnswers().empty()) << "the sign-in ended meanwhile";
  EXPECT_FALSE(host.server().HeldRequestIDs().empty());

  host.server().HoldAnswersTo(ServiceTestHost::kAccessToken, false);
  host.server().ReleaseHeld();
  EXPECT_TRUE(pipe.PumpUntil([&] { return !host.app().InitAnswers().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(TheUserOrAnother, ServiceClaimDuringSignInTest,
                         ::testing::Values(ClaimDuringSignIn{"TheUserBeingSignedIn",
                                                             ServiceTestHost::kUID},
                                           ClaimDuringSignIn{"AUserNobodyRunsAs", kCarol}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hostile peers, each with a request held at a silent server of their own,
// as many as the service keeps threads for its peers, or one more: a local
// attacker connects under as many peer numbers as it likes. The genuine
// peer of the service's user is answered at once, with the service's clock
// standing still.
class ServicePoolBoundTest : public ServicePeerVariantsTest,
                             public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ServicePoolBoundTest, AGenuinePeerIsServedWhileHostilePeersHoldRequests) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  evil.HoldAnswers("kwk");
  std::vector<std::future<void>*> held;
  for (std::size_t i = 0; i < GetParam(); ++i) {
    held.push_back(&UnderWay(AddHostilePeer(kFirstHostilePeer + i)
                                 .StartClaimingAndTaking("made-up", kForgedToken, kEvilAddress)));
  }
  ASSERT_TRUE(pipe.PumpUntil([&] { return evil.HeldRequestIDs().size() >= GetParam(); }));

  PeerInstance& alice = pipe.AddPeer(kGenuinePeer, ServiceTestHost::kUID, "hw-alice");
  EXPECT_NO_THROW(alice.SignIn(genuineAddress(), ServiceTestHost::kAccessToken))
      << "the genuine peer waited behind " << GetParam() << " held requests";
  EXPECT_TRUE(alice.provider.HasDeviceKey());

  evil.HoldAnswers("kwk", false);
  for (std::future<void>* answer : held) {
    (void)pipe.PumpUntil([&] {
      (void)evil.ReleaseHeld();
      return answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(AtAndPastTheBound, ServicePoolBoundTest,
                         ::testing::Values(PeerPoolShare::kMaxThreads - 1,
                                           PeerPoolShare::kMaxThreads),
                         [](const auto& info) {
                           return info.param < PeerPoolShare::kMaxThreads
                                      ? std::string("OneFewerThanTheBound")
                                      : std::string("AsManyAsTheBound");
                         });

// The threads a host process runs, as the kernel counts them.
std::size_t threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Hostile peers fill the pool with held requests, then their server lets
// them go and the peers end, and stay away past the bound after which the
// service releases a gone peer. What the pool grew for them is given back:
// the process runs about as many threads as before they came, and a second
// round leaves as many as the first.
TEST_F(ServicePeerVariantsTest, ThePoolGivesBackTheThreadsItGrewForGonePeers) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  PeerInstance& alice = pipe.AddPeer(kGenuinePeer, ServiceTestHost::kUID, "hw-alice");
  alice.SignIn(genuineAddress(), ServiceTestHost::kAccessToken);
  const std::size_t before = threadCount();

  // One round of as many hostile peers as the pool has threads, numbered
  // from `first`, gone once answered.
  const auto round = [&](std::uint64_t first) {
    evil.HoldAnswers("kwk");
    std::vector<std::future<void>*> held;
    for (std::size_t i = 0; i < PeerPoolShare::kMaxThreads; ++i) {
      held.push_back(&UnderWay(
          AddHostilePeer(first + i).StartClaimingAndTaking("made-up", kForgedToken, kEvilAddress)));
    }
    ASSERT_TRUE(
        pipe.PumpUntil([&] { return evil.HeldRequestIDs().size() >= PeerPoolShare::kMaxThreads; }));
    evil.HoldAnswers("kwk", false);
    for (std::future<void>* answer : held) {
      ASSERT_TRUE(pipe.PumpUntil([&] {
        (void)evil.ReleaseHeld();
        return answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }));
    }
    // Let go of the answered calls: their threads end with them, before the
    // count.
    for (std::future<void>* answer : held) *answer = {};
    for (std::size_t i = 0; i < PeerPoolShare::kMaxThreads; ++i) pipe.RemovePeer(first + i);
    // Past the bound a gone peer's entry is released after.
    host.clock().Advance(Service::kPeerIdleBound + std::chrono::minutes(1));
    for (int beat = 0; beat < 10; ++beat) pipe.Heartbeat();
  };
  round(kFirstHostilePeer);
  const std::size_t after_one = threadCount();
  round(kFirstHostilePeer + PeerPoolShare::kMaxThreads);
  const std::size_t after_two = threadCount();

  EXPECT_EQ(after_two, after_one) << "a round of gone peers left threads behind";
  EXPECT_LE(after_two, before + 2)
      << "threads before the hostile peers came: " << before << ", after one round: " << after_one;
}

}  // namespace
}  // namespace jexobase
