// A signed-in service left keyless by a peer's clear re-keys itself from
// its beats. An attempt whose answer never comes (the host lost it, or the
// server went silent) does not stop the later ones: once the server
// answers again, the service is keyed again, with no peer asking.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>

#include "client/rpc_requests.pb.h"
#include "devicekeys/device_key_provider.h"
#include "ipc/rpc_type.h"
#include "service/hostile_peer_service_fixture.h"
#include "service/service.h"
#include "support/fake_key_server.h"
#include "support/heartbeat_pump.h"
#include "support/manual_clock.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::PeerInstance;
using testing::ServiceTestHost;

class ServiceKeylessRekeyTest : public testing::HostilePeerServiceTest {};

TEST_F(ServiceKeylessRekeyTest, AnAttemptWhoseAnswerNeverComesStopsNoLaterOne) {
  ASSERT_TRUE(host.InitAndSignIn());
  ClearWhileTheKeyServerFails(7);
  pipe.RemovePeer(7);
  ASSERT_FALSE(host.impl().GetDeviceKeyProvider()->HasDeviceKey());
  host.server().RestoreAnswers("kwk");
  host.UseManualClock();

  // The next attempt's answer is held and never handed over.
  host.server().HoldAnswers("kwk");
  ASSERT_TRUE(pipe.PumpUntil([&] {
    host.clock().Advance(std::chrono::seconds(30));
    return !host.server().HeldRequestIDs().empty();
  }));
  host.server().HoldAnswers("kwk", false);

  // The server answers again. The service's clock runs a second at a time,
  // each step once the service's threads are settled, so that an attempt
  // that gets its answer is never cut short by the clock alone.
  (void)testing::HeartbeatPump([&] { pipe.Heartbeat(); })
      .PumpWithClocksUntil([&] { return host.impl().GetDeviceKeyProvider()->HasDeviceKey(); },
                           {&host.clock()});
  EXPECT_TRUE(host.impl().GetDeviceKeyProvider()->HasDeviceKey())
      << "one unanswered re-key left the signed-in service keyless for good";
  // Nor is the service's user served to a peer of its own meanwhile.
  PeerInstance& again = pipe.AddPeer(8, ServiceTestHost::kUID, "hw-alice-2");
  std::future<client::SetInitUserArgsRPCResponse>& claim =
      UnderWay(again.StartCall<RpcType::SetInitUserArgs, client::SetInitUserArgsRPCResponse>(
          again.InitArgs(genuineAddress(), ServiceTestHost::kAccessToken)));
  ASSERT_TRUE(pipe.PumpUntil(
      [&] { return claim.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_NO_THROW((void)claim.get()) << "a peer of the service's user was refused";
  (void)host.server().ReleaseHeld();
  host.pump().Pump(3);
}

}  // namespace
}  // namespace jexobase
