// The identity service and the library instances of its host's other
// processes, over the host's pipe: two genuine peers, one of the host's own
// user and one of another user, and a hostile third peer. The hostile peer
// names the other user with an invented token and a key-server address that
// no server answers; later the host signs in as the user whose
// shadow the first peer is still setting up, and that peer's next request
// drops that shadow under it. Everything ends shut down, with no thread left.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "ipc/rpc_type.h"
#include "service/peer_pool_share.h"
#include "support/hostile_peer.h"
#include "support/logged_messages.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"

namespace jexobase::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr std::uint64_t kHostUserPeer = 7;
constexpr std::uint64_t kOtherUserPeer = 8;
constexpr std::uint64_t kHostilePeer = 9;
const std::string kOtherUser = "bob";
const std::string kOtherToken = "bob-token-5e1a9c";
const std::string kInventedToken = "invented-token-0d7f";

client::EnsureDeviceKeyRPCRequest ensureRequest(const std::string& uid) {
  client::EnsureDeviceKeyRPCRequest request;
  request.set_uid(uid);
  return request;
}

client::LoadSigchainInboxRPCRequest inboxRequest(const std::string& uid) {
  client::LoadSigchainInboxRPCRequest request;
  request.set_uid(uid);
  return request;
}

TEST(IpcPeersScenarioTest, AHostilePeerGetsNothingAndADroppedShadowEndsItsRequestWithAnError) {
  const std::size_t threads = ThreadCount();
  {
    ServiceTestHost host;
    host.RecordLines();
    host.Init();
    host.UseManualClock();
    ServicePeerPipe pipe{host};
    PeerInstance& host_user = pipe.AddPeer(kHostUserPeer, ServiceTestHost::kUID, "hw-peer-7");
    PeerInstance& other_user = pipe.AddPeer(kOtherUserPeer, kOtherUser, "hw-peer-8");
    HostilePeer hostile{pipe, kHostilePeer};

    // The other user's instance sets its user up; the key server knows
    // that user's token from now on.
    other_user.SignIn(host.server().Address(), kOtherToken);
    const std::vector<std::uint8_t> key = other_user.provider.GetDeviceKey().Serialize();
    host.server().ExpectAccessToken(kOtherUser, kOtherToken);

    // The hostile peer's set-up at an address no server answers gets it
    // neither a key nor the user's inbox.
    (void)hostile.Claim(kOtherUser, kInventedToken, kEvilAddress);
    EXPECT_FALSE(hostile.TakeDeviceKey(kOtherUser).has_value());
    EXPECT_FALSE(hostile.TakeInbox(kOtherUser).has_value());

    // The genuine instance goes on as before, at its own address.
    other_user.EnsureDeviceKey();
    EXPECT_EQ(other_user.provider.GetDeviceKey().Serialize(), key);
    EXPECT_NO_THROW((void)other_user.GetInbox());

    // The host's user's instance sets its user up before the host signs
    // in, and its device-key post waits at the key server.
    host_user.SetInitUserArgs(
        host_user.InitArgs(host.server().Address(), ServiceTestHost::kAccessToken));
    host.server().HoldAnswers("deviceKey");
    std::future<client::EnsureDeviceKeyRPCResponse> waiting =
        host_user.StartCall<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCResponse>(
            ensureRequest(ServiceTestHost::kUID));
    ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));
    host.server().HoldAnswers("deviceKey", false);
    // The host signs in as that user; then the instance's next request
    // finds its shadow obsolete, drops it under the waiting request, and
    // runs on the service's context once the shadow's token proved it.
    host.SignIn();
    ASSERT_TRUE(host.PumpUntilAnswers(1));
    // The instance's requests run one at a time: the one the server holds
    // ends at its caller's deadline, and the next one runs.
    host.clock().Advance(PeerPoolShare::kCallerDeadline + std::chrono::seconds(1));
    ASSERT_TRUE(pipe.PumpUntil(
        [&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_NO_THROW((void)host_user.GetInbox());
    // The other user's instance proved nothing of the host's user.
    const auto other_users_view = [&] {
      return other_user.Call<RpcType::LoadSigchainInbox, client::LoadSigchainInboxRPCResponse>(
          inboxRequest(ServiceTestHost::kUID));
    };
    EXPECT_ANY_THROW(other_users_view());
    EXPECT_THAT(host.Lines("ServiceHandler", "GetUserGCtx"),
                Contains(HasSubstr("WARNING: Found obsolete shadow gctx for " +
                                   std::string(ServiceTestHost::kUID))));
    host.server().ReleaseHeld();
    ASSERT_TRUE(pipe.PumpUntil(
        [&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_ANY_THROW(waiting.get());
  }
  EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
}  // namespace jexobase::testing
