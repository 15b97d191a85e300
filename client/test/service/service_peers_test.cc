// The identity and device service's IPC peers: one bundle per peer made on
// its first frame, and the three broadcasts (device key, logout, access
// token), of which the device key and the token go only to the peers that
// run as the service's own user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "core/context.h"
#include "core/proto_bytes.h"
#include "core/protocol_constants.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/unconfirmed_device_posts.h"
#include "ipc/ipc.h"
#include "ipc/rpc_type.h"
#include "runtime/global_context.h"
#include "service/service.h"
#include "service/service_handler.h"
#include "support/held_device_post_run.h"
#include "support/logged_messages.h"
#include "support/logged_secrets.h"
#include "support/service_handler_env.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/take_down_spender.h"

namespace jexobase {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Property;
using testing::ServicePeerPipe;
using testing::ServiceTestHost;
using ::testing::StartsWith;

// The host's numbers for a peer instance signed in as the service's user
// and for one signed in as another user.
constexpr std::uint64_t kOwnPeer = 7;
constexpr std::uint64_t kOtherPeer = 8;
const std::string kOtherUser = "bob";
const std::string kNewToken = "refreshed-token-91c4d7e0b2";
// What the name of each record of a device key begins with.
const std::string kDeviceKeyRecordPrefix = kSSKDeviceKeyPhase2 + ":";

using DeviceKeyRequests = std::vector<client::UpdateDeviceKeyRPCRequest>;

template <RpcType Type, typename Request>
std::size_t countOf(const ServicePeerPipe& pipe, std::uint64_t peer) {
  return pipe.RequestsTo<Type, Request>(peer).size();
}

class ServicePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.RecordLines();
    ASSERT_TRUE(host.InitAndSignIn());
    // Before the first peer, whose bundle keeps the clock it is made with.
    host.UseManualClock();
  }

  // Both peers known to the service: the first names the service's user
  // (its poster asks for that user's device key), the second signs in a
  // user of its own.
  void ConnectBothPeers() {
    pipe.AddPeer(kOwnPeer, ServiceTestHost::kUID, "hw-peer-7")
        .SignIn(host.server().Address(), ServiceTestHost::kAccessToken);
    client::SetInitUserArgsRPCRequest args;
    args.set_uid(kOtherUser);
    args.set_hardware_id("hw-peer-8");
    args.set_address("https://keys.invalid");
    args.set_access_token("bob-token-3f6a2c");
    args.set_device_name("bobs-laptop");
    pipe.AddPeer(kOtherPeer, kOtherUser, "hw-peer-8").SetInitUserArgs(args);
  }

  template <RpcType Type, typename Request>
  bool PumpUntilRequestTo(std::uint64_t peer, std::size_t count = 1) {
    return pipe.PumpUntil([&] { return countOf<Type, Request>(pipe, peer) >= count; });
  }

  // A new key for the service's provider, as a rotation installs it.
  void ReplaceDeviceKey() {
    DeviceKeyProvider& provider = *host.impl().GetDeviceKeyProvider();
    provider.SetDeviceKey(std::make_unique<DeviceKey>(provider.GetDeviceKey()));
  }

  std::vector<std::string> ServiceLines(const std::string& function) {
    return testing::LoggedLevelsAndMessages(host.lines(), "Service", function);
  }
  std::string AllLogs() { return testing::JoinedLines({&host.lines()}); }
  // Answers of peers that reached the service after their call had ended.
  std::vector<std::string> LateAnswers() {
    std::vector<std::string> late;
    for (const std::string& line :
         testing::LoggedMessages(host.lines(), "Service::IPC/C", "handleEndpointMessage")) {
      if (line.find("no response writer is found") != std::string::npos) late.push_back(line);
    }
    return late;
  }
  // What the host app was told: its calls but frames, web requests and
  // configuration reads.
  std::vector<std::string> HostCallbacks() {
    std::vector<std::string> ops = host.app().log().Ops();
    ops.erase(std::remove_if(ops.begin(), ops.end(),
                             [](const std::string& op) {
                               return op == "SendIPCMessage" || op == "WebServiceRequest" ||
                                      op == "GetConfigStr";
                             }),
              ops.end());
    return ops;
  }

  ServiceTestHost host;
  ServicePeerPipe pipe{host};
  const std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
};

TEST_F(ServicePeersTest, APeersFirstFrameMakesItsBundleAndLaterFramesReuseIt) {
  testing::PeerInstance& peer = pipe.AddPeer(kOwnPeer, ServiceTestHost::kUID, "hw-peer-7");
  peer.SignIn(host.server().Address(), ServiceTestHost::kAccessToken);
  IPC* bundle = host.impl().ensureAndGetIPC(main_ctx, kOwnPeer);
  ASSERT_NE(bundle, nullptr);

  // The second call is answered by the handlers the first frame registered.
  peer.EnsureDeviceKey();
  EXPECT_EQ(host.impl().ensureAndGetIPC(main_ctx, kOwnPeer), bundle);
  EXPECT_EQ(peer.provider.GetDeviceKey().Serialize(),
            host.impl().GetDeviceKeyProvider()->GetDeviceKey().Serialize());
}

// The host may call back in from inside a callback the service hands it
// while it answers its peers (the frame it sends, the line it logs there):
// another peer's frame that the host's pipe hands in at once is taken.
// Asked here from a host thread, which the test waits for a bounded time;
// asked on the main thread itself it would never return.
TEST_F(ServicePeersTest, TheHostMayHandInAFrameFromInsideASend) {
  testing::PeerInstance& peer = pipe.AddPeer(kOwnPeer, ServiceTestHost::kUID, "hw-peer-7");
  peer.SignIn(host.server().Address(), ServiceTestHost::kAccessToken);
  std::future<void> late;
  bool held_up = false;
  host.app().log().ReenterAt("SendIPCMessage", [&] {
    std::future<void> answer = std::async(
        std::launch::async, [&] { host.service().IncomingIPCMessage(kOtherPeer, std::string()); });
    if (answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return;
    held_up = true;
    late = std::move(answer);
  });
  peer.EnsureDeviceKey();
  EXPECT_TRUE(host.app().log().Reentered()) << "the service sent its peer nothing";
  EXPECT_FALSE(held_up) << "the service held a lock across SendIPCMessage";
  if (late.valid()) late.wait();
}

// Uninit shuts the bundles down; the next life serves the same peer through
// a bundle of its own, not through the shut-down one.
TEST_F(ServicePeersTest, ANewLifeServesAKnownPeerThroughANewBundle) {
  testing::PeerInstance& peer = pipe.AddPeer(kOwnPeer, ServiceTestHost::kUID, "hw-peer-7");
  peer.SignIn(host.server().Address(), ServiceTestHost::kAccessToken);
  host.service().Uninit();
  ASSERT_TRUE(host.InitAndSignIn());

  // A new life proves its peers anew.
  peer.SignIn(host.server().Address(), ServiceTestHost::kAccessToken);
  EXPECT_EQ(peer.provider.GetDeviceKey().Serialize(),
            host.impl().GetDeviceKeyProvider()->GetDeviceKey().Serialize());
}

// Uninit stops every peer's handling thread with no lock of the service's
// held (the held-mutex check fails the test at each join), and goes on to
// its end.
TEST_F(ServicePeersTest, UninitStopsEveryPeerWithNoLockHeld) {
  ConnectBothPeers();
  host.service().Uninit();
  const std::vector<std::string> lines = ServiceLines("Uninit");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Uninit end."), std::string::npos) << AllLogs();
}

TEST_F(ServicePeersTest, ABroadcastWithNoPeerSendsNothingAndReportsNoFailure) {
  host.impl().broadcastDeviceKey();
  host.service().UpdateAccessToken(kNewToken);
  host.pump().Pump(5);
  EXPECT_EQ(host.app().log().Count("SendIPCMessage"), 0u);
  EXPECT_THAT(AllLogs(), Not(HasSubstr("failed")));
}

TEST_F(ServicePeersTest, ANewDeviceKeyGoesToThePeerOfTheServicesUserOnly) {
  ConnectBothPeers();
  ReplaceDeviceKey();
  ASSERT_TRUE(
      (PumpUntilRequestTo<RpcType::UpdateDeviceKey, client::UpdateDeviceKeyRPCRequest>(kOwnPeer)));
  host.pump().Pump(3);

  const DeviceKeyRequests own =
      pipe.RequestsTo<RpcType::UpdateDeviceKey, client::UpdateDeviceKeyRPCRequest>(kOwnPeer);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].uid(), ServiceTestHost::kUID);
  EXPECT_EQ(own[0].device_key(),
            bytesToProtoBytes(host.impl().GetDeviceKeyProvider()->GetDeviceKey().Serialize()));
  EXPECT_EQ(
      (countOf<RpcType::UpdateDeviceKey, client::UpdateDeviceKeyRPCRequest>(pipe, kOtherPeer)), 0u);
}

TEST_F(ServicePeersTest, ANewAccessTokenGoesToThePeerOfTheServicesUserOnly) {
  ConnectBothPeers();
  host.service().UpdateAccessToken(kNewToken);
  ASSERT_TRUE((PumpUntilRequestTo<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest>(
      kOwnPeer)));
  host.pump().Pump(3);

  const auto own =
      pipe.RequestsTo<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest>(kOwnPeer);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].uid(), ServiceTestHost::kUID);
  EXPECT_EQ(own[0].access_token(), kNewToken);
  EXPECT_EQ(
      (countOf<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest>(pipe, kOtherPeer)),
      0u);
  testing::ExpectNotLogged(AllLogs(), kNewToken);
}

TEST_F(ServicePeersTest, LogoutForgetsTheLocalKeyTellsEveryPeerAndThenTheHost) {
  ConnectBothPeers();
  host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
  // Before any peer hears of it.
  EXPECT_FALSE(host.impl().GetDeviceKeyProvider()->HasDeviceKey());
  ASSERT_TRUE(host.PumpUntil([&] {
    return host.app().log().Count("OnLogoutAndDeprovision") == 1 &&
           countOf<RpcType::OnLogoutAndDeprovision, client::OnLogoutAndDeprovisionRPCRequest>(
               pipe, kOwnPeer) == 1 &&
           countOf<RpcType::OnLogoutAndDeprovision, client::OnLogoutAndDeprovisionRPCRequest>(
               pipe, kOtherPeer) == 1;
  }));
  EXPECT_EQ(host.app().log().Last("OnLogoutAndDeprovision")->As<UserID>(), ServiceTestHost::kUID);
  for (std::uint64_t peer : {kOwnPeer, kOtherPeer}) {
    EXPECT_EQ(
        (pipe.RequestsTo<RpcType::OnLogoutAndDeprovision, client::OnLogoutAndDeprovisionRPCRequest>(
                 peer)[0]
             .uid()),
        ServiceTestHost::kUID);
  }
  // Emptying the provider is no new key: nothing else was broadcast.
  EXPECT_THAT(ServiceLines("broadcastDeviceKey"), Not(Contains(HasSubstr("failed"))));
}

// A host that drops the service from inside the send of one peer's frame,
// from the main thread or from a thread of its own: once the drop has
// returned, the frames still queued for the other peers reach it no more.
class ServicePeersDroppedInASendTest : public ServicePeersTest,
                                       public ::testing::WithParamInterface<bool> {};

TEST_P(ServicePeersDroppedInASendTest, NoFrameIsSentOnceTheDropHasReturned) {
  const bool from_another_thread = GetParam();
  ConnectBothPeers();
  std::size_t sends_when_dropped = 0;
  host.app().log().ReenterAt("SendIPCMessage", [&] {
    if (from_another_thread) {
      std::thread([&] {
        // Its cut-off waits for this very send on the row's clock, to the
        // end of the budget.
        const testing::TakeDownSpender spender(host.clock());
        host.Drop();
      }).join();
    } else {
      host.Drop();
    }
    sends_when_dropped = host.app().log().Count("SendIPCMessage");
  });
  // One frame to each peer, handed over by the same Heartbeat.
  host.impl().broadcastOnLogoutAndDeprovision();
  ASSERT_TRUE(host.PumpUntil([&] { return host.app().log().Reentered(); })) << "no frame was sent";
  EXPECT_EQ(host.app().log().Count("SendIPCMessage"), sends_when_dropped)
      << "a frame reached the host after the drop returned";
}

INSTANTIATE_TEST_SUITE_P(ByTheMainThreadOrAnother, ServicePeersDroppedInASendTest,
                         ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AnotherThread" : "MainThread";
                         });

TEST_F(ServicePeersTest, LogoutWithoutAnyPeerStillReachesTheHost) {
  host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
  ASSERT_TRUE(
      host.PumpUntil([&] { return host.app().log().Count("OnLogoutAndDeprovision") == 1; }));
  EXPECT_EQ(host.app().log().Count("SendIPCMessage"), 0u);
}

// The host takes the service down right after a sign-out, with or without
// a Heartbeat between: once Uninit returned, no record of the device key is
// left in the host's store, whatever the host heard of the sign-out.
class ServiceSignOutThenUninitTest : public ServicePeersTest,
                                     public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceSignOutThenUninitTest, NoDeviceKeyRecordIsLeft) {
  const bool heartbeat_between = GetParam();
  ASSERT_THAT(host.secrets().Keys(), Contains(HasSubstr(kDeviceKeyRecordPrefix)));
  host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
  if (heartbeat_between) {
    ASSERT_TRUE(
        host.PumpUntil([&] { return host.app().log().Count("OnLogoutAndDeprovision") == 1; }));
  }
  host.service().Uninit();
  EXPECT_THAT(host.secrets().Keys(), Not(Contains(HasSubstr(kDeviceKeyRecordPrefix))))
      << "the host heard of the sign-out " << host.app().log().Count("OnLogoutAndDeprovision")
      << " times";
}

INSTANTIATE_TEST_SUITE_P(WithOrWithoutAHeartbeat, ServiceSignOutThenUninitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AHeartbeatBetween" : "UninitAtOnce";
                         });

// The host takes the service down while the sign-out's deletions are held
// back behind another host object's run of a device-key task, a run that
// outlasts the Uninit: the records cannot go before the host is cut off, so
// the host is told the sign-out failed, never that it is done.
TEST_F(ServicePeersTest, ASignOutWhoseDeletionsOutlastUninitIsToldAsAFailure) {
  testing::HeldDevicePostRun other_host(host.secrets(), "other-object-record");

  host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
  host.service().Heartbeat();
  ASSERT_GT(ProcessDevicePosts::OfThisProcess().TasksHeldBack(), 0u);
  {
    // Uninit waits for the run for as long as its budget lasts.
    const testing::TakeDownSpender spender(host.clock());
    host.service().Uninit();
  }
  other_host.Release();

  EXPECT_THAT(host.secrets().Keys(), Contains(HasSubstr(kDeviceKeyRecordPrefix)));
  EXPECT_EQ(host.app().log().Count("OnLogoutAndDeprovision"), 0u)
      << "the host was told of a sign-out that left a record";
  EXPECT_THAT(
      host.app().Errors(),
      Contains(Property(&ErrorDesc::get_error_msg, HasSubstr("OnLogoutAndDeprovisionTask failed"))))
      << "the host was not told the sign-out failed";
}

TEST_F(ServicePeersTest, ACallThePeerNeverAnswersEndsAfterTenSecondsOfHeartbeats) {
  ConnectBothPeers();
  pipe.Hold(kOwnPeer);
  host.service().UpdateAccessToken(kNewToken);
  ASSERT_TRUE((PumpUntilRequestTo<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest>(
      kOwnPeer)));
  const std::vector<std::string> callbacks = HostCallbacks();

  host.clock().Advance(std::chrono::seconds(10));
  pipe.Heartbeat();
  host.clock().Advance(std::chrono::nanoseconds(1));
  pipe.Heartbeat();
  // The peer's late answer finds no call waiting for it.
  pipe.ReleaseHeld(kOwnPeer);
  ASSERT_TRUE(pipe.PumpUntil([&] { return !LateAnswers().empty(); }));
  EXPECT_THAT(LateAnswers(), ElementsAre(HasSubstr("rpc_type=UpdateAccessToken")));
  // Nobody is told, and nothing is sent again.
  EXPECT_EQ(HostCallbacks(), callbacks);
  EXPECT_EQ(
      (countOf<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest>(pipe, kOwnPeer)),
      1u);
  EXPECT_THAT(AllLogs(), Not(HasSubstr("UpdateAccessToken to [")));
}

// Before sign-in: the service is initialised, but holds no device key.
class ServicePeersBeforeSignInTest : public ::testing::Test {
 protected:
  ServiceTestHost host;
};

TEST_F(ServicePeersBeforeSignInTest, ABroadcastWhoseContextHasNoDeviceKeyIsLoggedAndDropped) {
  host.RecordLines();
  host.Init();
  host.impl().broadcastDeviceKey();
  EXPECT_THAT(testing::LoggedLevelsAndMessages(host.lines(), "Service", "broadcastDeviceKey"),
              Contains(AllOf(StartsWith("E Service: BroadcastDeviceKey failed: "),
                             HasSubstr("device key not set"))));
}

TEST_F(ServicePeersBeforeSignInTest, BeforeInitFramesAndBroadcastsAreDropped) {
  host.RecordLines();
  host.service().IncomingIPCMessage(kOwnPeer, "frame");
  host.impl().broadcastDeviceKey();
  host.impl().broadcastOnLogoutAndDeprovision();
  EXPECT_TRUE(host.lines().entries().empty());
}

// The handler's record of the peers that run as the service's user.
class ServiceUserPeersTest : public ::testing::Test {
 protected:
  testing::ServiceHandlerEnv env;
  std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
};

TEST_F(ServiceUserPeersTest, APeerRunsAsTheServicesUserOnlyOnceItsOwnTokenProvedIt) {
  using testing::ServiceHandlerEnv;
  ServiceHandler& handler = env.handler();
  const UserID service_user(ServiceHandlerEnv::kServiceUID);
  EXPECT_FALSE(handler.ServesServiceUser(ServiceHandlerEnv::kPeer));

  // Naming another user, nobody, or the service's user without a token
  // proves nothing.
  env.SignInPeer("bob", ServiceHandlerEnv::kPeer);
  EXPECT_FALSE(handler.GetUserGCtxNoThrow(ctx, UserID(""), ServiceHandlerEnv::kPeer).first);
  EXPECT_FALSE(handler.GetUserGCtxNoThrow(ctx, service_user, ServiceHandlerEnv::kPeer).first);
  EXPECT_FALSE(handler.ServesServiceUser(ServiceHandlerEnv::kPeer));

  // A token the service's key server refuses proves nothing either: the
  // claim is served as one of any other user, on a shadow of its own.
  env.server().ExpectAccessToken(service_user, ServiceHandlerEnv::kPeerAccessToken);
  client::SetInitUserArgsRPCRequest refused = env.InitArgs(service_user);
  refused.set_access_token("forged-token");
  EXPECT_NO_THROW(env.OnPool([&](const std::shared_ptr<Context>& worker) {
    handler.handleSetInitUserArgs(worker, ServiceHandlerEnv::kOtherPeer, refused);
  }));
  EXPECT_FALSE(handler.ServesServiceUser(ServiceHandlerEnv::kOtherPeer));

  EXPECT_EQ(env.SignInPeer(service_user, ServiceHandlerEnv::kPeer), &env.service());
  EXPECT_TRUE(handler.ServesServiceUser(ServiceHandlerEnv::kPeer));
  EXPECT_FALSE(handler.ServesServiceUser(ServiceHandlerEnv::kOtherPeer));
}

}  // namespace
// The sign-in sets the device key on a service worker, and the key's
// broadcast logs from there: its lines, like every other, reach the host on
// the host's own thread, queued for Heartbeat.
TEST(ServiceBroadcastThreadTest, AKeyChangeOnAWorkerReachesTheHostOnlyOnItsThread) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  host.pump().Pump(2);
  const std::vector<testing::LogLine> lines = host.app().Logs();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const testing::LogLine& line) {
    return line.line.find("Service::broadcastDeviceKey") != std::string::npos;
  }));
  for (const testing::LogLine& line : lines) {
    EXPECT_EQ(line.thread, std::this_thread::get_id()) << line.line;
  }
}

}  // namespace jexobase
