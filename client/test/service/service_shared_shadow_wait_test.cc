// Hostile peers that share one shadow at a server of their own, and wait for
// each other on that shadow's device rather than on an outside answer. Their
// waits must not hold the threads a genuine peer needs: each is a wait that
// the peer's own cancel ends, as a wait at the server is.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "service/hostile_peer_service_fixture.h"
#include "service/service.h"
#include "support/hostile_peer.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::HostilePeer;
using testing::kEvilAddress;
using testing::kForgedToken;
using testing::PeerInstance;
using testing::ServiceTestHost;

constexpr std::uint64_t kGenuinePeer = 7;
constexpr std::uint64_t kFirstAttacker = 100;
const std::string kShared = "shared-at-evil";

// How a member of the shared shadow leaves its device keyless, so that the
// next request of every member sets it up again, one at a time.
struct Keyless {
  const char* name;
  std::function<bool(HostilePeer&, const std::string&)> clear;
};

void PrintTo(const Keyless& row, std::ostream* os) { *os << row.name; }

class ServiceSharedShadowWaitTest : public testing::HostilePeerServiceTest,
                                    public ::testing::WithParamInterface<Keyless> {
 protected:
  void SetUp() override {
    HostilePeerServiceTest::SetUp();
    host.RecordLines();
  }

  std::size_t setUpsStarted() const {
    const std::vector<std::string> lines =
        host.Lines("Phase2LocalDeviceKeyPoster", "EnsureDeviceKey");
    return static_cast<std::size_t>(
        std::count(lines.begin(), lines.end(), std::string("D + EnsureDeviceKey")));
  }
};

// The first peer owns the shadow at its own server; as many more as the
// service keeps peers for join it there, where every token passes. One
// of them leaves the device keyless and the server goes silent: the first
// member to ask again waits there, the others for that member's turn on the
// shadow's device. A genuine peer of the service's user is still answered,
// with the service's clock standing still.
TEST_P(ServiceSharedShadowWaitTest, AGenuinePeerIsAnsweredWhileMembersWaitForTheirTurn) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  std::vector<HostilePeer*> members;
  // As many peers as the service keeps: each has a request in hand.
  const std::size_t count = Service::kMaxPeerBundles;
  for (std::size_t i = 0; i < count; ++i) {
    members.push_back(&AddHostilePeer(kFirstAttacker + i));
    ASSERT_TRUE(members.back()->Claim(kShared, kForgedToken, kEvilAddress)) << i;
    if (i == 0) {
      ASSERT_TRUE(members.back()->TakeDeviceKey(kShared));
    }
  }
  ASSERT_TRUE(GetParam().clear(*members.front(), kShared));

  const std::size_t before = setUpsStarted();
  evil.HoldAnswers("kwk");
  std::vector<std::future<client::EnsureDeviceKeyRPCResponse>*> taking;
  for (HostilePeer* member : members) {
    taking.push_back(&UnderWay(member->StartTakingDeviceKey(kShared)));
  }
  ASSERT_TRUE(pipe.PumpUntil([&] {
    return !evil.HeldRequestIDs().empty() && setUpsStarted() - before >= count;
  })) << "set-ups started: "
      << setUpsStarted() - before;

  PeerInstance& alice = pipe.AddPeer(kGenuinePeer, ServiceTestHost::kUID, "hw-alice");
  EXPECT_NO_THROW(alice.SignIn(genuineAddress(), ServiceTestHost::kAccessToken));
  EXPECT_TRUE(alice.provider.HasDeviceKey());

  evil.HoldAnswers("kwk", false);
  for (auto* answer : taking) {
    EXPECT_TRUE(pipe.PumpUntil([&] {
      (void)evil.ReleaseHeld();
      return answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
  }
  for (std::size_t i = 0; i < count; ++i) pipe.RemovePeer(kFirstAttacker + i);
}

INSTANTIATE_TEST_SUITE_P(Keyless, ServiceSharedShadowWaitTest,
                         ::testing::Values(Keyless{"ClearedCache",
                                                   [](HostilePeer& peer, const std::string& uid) {
                                                     return peer.ClearDeviceKeyCache(uid);
                                                   }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
