// A genuine peer's request that waits on the service's own key server
// while hostile peers, under as many numbers as they like, flood waits at
// a server of their own that never answers: the genuine request is
// answered by its own server, within its caller's deadline, however many
// waits the flood begins after it, and so when the flood's forged tokens
// go to the service's own server instead.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "ipc/rpc_type.h"
#include "service/hostile_peer_service_fixture.h"
#include "service/peer_pool_share.h"
#include "support/fake_key_server.h"
#include "support/hostile_peer.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::FakeKeyServer;
using testing::kBob;
using testing::kBobToken;
using testing::kEvilAddress;
using testing::kForgedToken;
using testing::PeerInstance;

constexpr std::uint64_t kBobsPeer = 7;
constexpr std::uint64_t kFirstAttacker = 100;

template <typename T>
bool ready(std::future<T>& answer) {
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

struct Flood {
  const char* name;
  // Hostile waits begun after the genuine one.
  std::size_t attackers;
  // Whether the flood's forged tokens go to the service's own key server,
  // which refuses them, rather than to the attackers' silent one.
  bool at_own_server = false;
};

void PrintTo(const Flood& flood, std::ostream* os) { *os << flood.name; }

class ServicePeerFloodTest : public testing::HostilePeerServiceTest,
                             public ::testing::WithParamInterface<Flood> {};

// Bob's genuine peer, signed in, clears its device key cache (as the
// facade does after an error answer) and asks for the key again while the
// key server takes its time over the key-wrapping key. Hostile peers then
// begin their waits, each under a fresh number, one request each: at their
// own silent server, or at the service's own, which takes its time to
// refuse their forged tokens. Bob's request is answered once his server
// answers, not before, and served: no flood of other peers' waits cuts it
// short, not even one at the same server.
TEST_P(ServicePeerFloodTest, AGenuineWaitIsNotCutShortByAFloodOfOtherPeersWaits) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  PeerInstance& bob = pipe.AddPeer(kBobsPeer, kBob, "hw-bob");
  bob.SignIn(genuineAddress(), kBobToken);
  client::ClearDeviceKeyCacheRPCRequest clear;
  clear.set_uid(kBob);
  (void)bob.Call<RpcType::ClearDeviceKeyCache, client::ClearDeviceKeyCacheRPCResponse>(clear);
  host.server().HoldAnswersTo(kBobToken);
  client::EnsureDeviceKeyRPCRequest ask;
  ask.set_uid(kBob);
  std::future<client::EnsureDeviceKeyRPCResponse>& load =
      UnderWay(bob.StartCall<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCResponse>(ask));
  ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));

  const std::size_t attackers = GetParam().attackers;
  if (GetParam().at_own_server) {
    // The server refuses the forged tokens, in its own time: their waits
    // are all there, beside bob's.
    host.server().HoldAnswersTo(kForgedToken);
  } else {
    evil.HoldAnswers("kwk");
  }
  std::vector<std::future<void>*> held;
  for (std::size_t i = 0; i < attackers; ++i) {
    const std::string uid = "made-up-" + std::to_string(i);
    // A user of the own server has a token of its own: the attackers' is
    // forged.
    if (GetParam().at_own_server) {
      host.server().ExpectAccessToken(uid, "own-token-of-" + uid);
    }
    const std::string& address = GetParam().at_own_server ? genuineAddress() : kEvilAddress;
    held.push_back(&UnderWay(
        AddHostilePeer(kFirstAttacker + i).StartClaimingAndTaking(uid, kForgedToken, address)));
  }
  // Every hostile wait has begun once each is held (beside bob's, at his
  // server) or was answered by giving way, as one past the bound is.
  FakeKeyServer& held_at = GetParam().at_own_server ? host.server() : evil;
  const std::size_t bobs_held = GetParam().at_own_server ? 1 : 0;
  ASSERT_TRUE(pipe.PumpUntil([&] {
    const std::size_t answered = static_cast<std::size_t>(
        std::count_if(held.begin(), held.end(), [](auto* answer) { return ready(*answer); }));
    return held_at.HeldRequestIDs().size() + answered >= attackers + bobs_held;
  }));
  host.pump().Pump(3);
  EXPECT_FALSE(ready(load)) << "bob's request was answered before his server answered";

  host.server().HoldAnswersTo(kBobToken, false);
  ASSERT_TRUE(pipe.PumpUntil([&] {
    (void)host.server().ReleaseHeld();
    return ready(load);
  }));
  EXPECT_NO_THROW((void)load.get()) << "bob's request was cut short by other peers' waits";
}

INSTANTIATE_TEST_SUITE_P(
    UpToAndPastTheBound, ServicePeerFloodTest,
    ::testing::Values(Flood{"OneFewerThanTheBound", PeerPoolShare::kMaxOutsideWaits - 1},
                      Flood{"AsManyAsTheBound", PeerPoolShare::kMaxOutsideWaits},
                      Flood{"ForgedTokensAtTheOwnServer", PeerPoolShare::kMaxOutsideWaits, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
