// A process the host gives an ended peer's number once the idle bound has
// passed is a new, unproven peer: nothing the ended peer's shadows hold is
// served to it, and nothing they stored is removed by it, unless its own
// token proves it: whether the ended peer's shadow is gone, still shared by
// a member, a guest's, or from the service's earlier life.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "service/service.h"
#include "support/hostile_peer.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::HostilePeer;
using testing::PeerInstance;
using testing::ServicePeerPipe;
using testing::ServiceTestHost;

constexpr std::uint64_t kEndedPeer = 8;
constexpr std::uint64_t kMemberPeer = 9;
constexpr std::uint64_t kFreshPeer = 10;
const std::string kBob = "bob";
const std::string kBobToken = "bob-token-0c41e9a7";

// What stays of the ended peer's shadow when its number comes back.
struct Reuse {
  const char* name;
  std::uint64_t reuser;
  bool member_stays;
  bool guest;
  bool restart;
};

void PrintTo(const Reuse& reuse, std::ostream* out) { *out << reuse.name; }

class ServiceReusedPeerNumberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.InitAndSignIn());
    host.UseManualClock();
    host.server().ExpectAccessToken(kBob, kBobToken);
  }

  void IdlePastTheBound() {
    host.clock().Advance(Service::kPeerIdleBound + std::chrono::seconds(1));
    pipe.Heartbeat();
  }

  ServiceTestHost host;
  ServicePeerPipe pipe{host};
};

class ServiceReusedPeerNumberKindsTest : public ServiceReusedPeerNumberTest,
                                         public ::testing::WithParamInterface<Reuse> {};

// Bob's genuine peer (and, in some rows, a second one sharing its shadow)
// signs in at the service's key server and ends; the bound passes; a
// hostile process gets the number and names bob there with a token the
// server refuses. It must not be served bob's device key.
TEST_P(ServiceReusedPeerNumberKindsTest, ANewProcessUnderAnEndedNumberGetsNoKeyOfItsShadow) {
  const Reuse& reuse = GetParam();
  PeerInstance& ended = pipe.AddPeer(kEndedPeer, kBob, "hw-bob-8");
  ended.SignIn(host.server().Address(), kBobToken, reuse.guest);
  const std::vector<std::uint8_t> bobs_key = ended.provider.GetDeviceKey().Serialize();
  if (reuse.member_stays) {
    pipe.AddPeer(kMemberPeer, kBob, "hw-bob-9")
        .SignIn(host.server().Address(), kBobToken, reuse.guest);
  }
  pipe.RemovePeer(kEndedPeer);
  // The member stays busy while the ended peer's bundle reaches the bound.
  host.clock().Advance(Service::kPeerIdleBound / 2);
  if (reuse.member_stays) (void)pipe.peer(kMemberPeer).GetInbox();
  host.clock().Advance(Service::kPeerIdleBound / 2 + std::chrono::seconds(1));
  pipe.Heartbeat();
  ASSERT_EQ(host.impl().PeerBundleCount(), reuse.member_stays ? 1u : 0u);
  if (reuse.restart) {
    host.service().Uninit();
    ASSERT_TRUE(host.InitAndSignIn());
    host.UseManualClock();
  }

  HostilePeer reuser(pipe, reuse.reuser);
  HostilePeer::ClaimMode mode;
  mode.ephemeral = reuse.guest;
  (void)reuser.Claim(kBob, "forged-token-of-the-new-process", host.server().Address(), mode);
  const HostilePeer::DeviceKeyAnswer served = reuser.TakeDeviceKey(kBob);
  EXPECT_FALSE(served.has_value() &&
               served->device_key() == std::string(bobs_key.begin(), bobs_key.end()))
      << "the new process under number " << reuse.reuser << " was served bob's device key";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ServiceReusedPeerNumberKindsTest,
    ::testing::Values(Reuse{"TheShadowWentWithItsPeer", kEndedPeer, false, false, false},
                      Reuse{"AMemberStillSharesTheShadow", kEndedPeer, true, false, false},
                      Reuse{"AGuestShadow", kEndedPeer, false, true, false},
                      Reuse{"AfterAServiceRestart", kEndedPeer, false, false, true},
                      Reuse{"UnderAnotherNumber", kFreshPeer, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same new process, while bob's member still shares the shadow the
// ended peer made, asks to clear "its" local device key: the record it
// reaches is the live shadow's, which must stay.
TEST_F(ServiceReusedPeerNumberTest, ANewProcessUnderAnEndedNumberLeavesTheLiveShadowsRecord) {
  pipe.AddPeer(kEndedPeer, kBob, "hw-bob-8").SignIn(host.server().Address(), kBobToken);
  PeerInstance& member = pipe.AddPeer(kMemberPeer, kBob, "hw-bob-9");
  member.SignIn(host.server().Address(), kBobToken);
  pipe.RemovePeer(kEndedPeer);
  host.clock().Advance(Service::kPeerIdleBound / 2);
  (void)member.GetInbox();
  host.clock().Advance(Service::kPeerIdleBound / 2 + std::chrono::seconds(1));
  pipe.Heartbeat();
  ASSERT_EQ(host.impl().PeerBundleCount(), 1u);
  host.pump().Pump(3);
  const std::size_t records = host.secrets().size();

  HostilePeer reuser(pipe, kEndedPeer);
  (void)reuser.Claim(kBob, "forged-token-of-the-new-process", host.server().Address());
  (void)reuser.TakeDeviceKey(kBob);
  (void)reuser.ClearDeviceKeyLocal(kBob);
  host.pump().Pump(3);
  EXPECT_EQ(host.secrets().size(), records) << "the live shadow's device record was removed";
}

}  // namespace
}  // namespace jexobase
