// A genuine peer's request that waits on the service's own key server
// while hostile peers, under as many numbers as they like, flood waits at
// a server of their own that never answers: the genuine request is
// answered by its own server, within its caller's deadline, however many
// waits the flood begins after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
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

using testing::HostilePeer;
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
};

void PrintTo(const Flood& flood, std::ostream* os) { *os << flood.name; }

class ServicePeerFloodTest : public testing::HostilePeerServiceTest,
                             public ::testing::WithParamInterface<Flood> {
 protected:
  void TearDown() override {
    evil.HoldAnswers("kwk", false);
    host.server().HoldAnswersTo(kBobToken, false);
    for (std::future<void>& answer : held_) {
      (void)pipe.PumpUntil([&] {
        (void)evil.ReleaseHeld();
        (void)host.server().ReleaseHeld();
        return ready(answer);
      });
    }
  }

  std::vector<std::unique_ptr<HostilePeer>> attackers_;
  std::vector<std::future<void>> held_;
};

// Bob's genuine peer, signed in, clears its device key cache (as the
// facade does after an error answer) and asks for the key again while the
// key server takes its time over the key-wrapping key. Hostile peers then begin their
// waits at their own silent server, each under a fresh number, one request
// each. Bob's request is answered once his server answers, not before, and
// served: no flood of other peers' waits cuts it short.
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
  std::future<client::EnsureDeviceKeyRPCResponse> load =
      bob.StartCall<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCResponse>(ask);
  ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));

  evil.HoldAnswers("kwk");
  for (std::size_t i = 0; i < GetParam().attackers; ++i) {
    attackers_.push_back(std::make_unique<HostilePeer>(pipe, kFirstAttacker + i));
    held_.push_back(attackers_.back()->StartClaimingAndTaking("made-up-" + std::to_string(i),
                                                              kForgedToken, kEvilAddress));
  }
  ASSERT_TRUE(pipe.PumpUntil([&] { return evil.HeldRequestIDs().size() >= GetParam().attackers; }));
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
                      Flood{"AsManyAsTheBound", PeerPoolShare::kMaxOutsideWaits}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
