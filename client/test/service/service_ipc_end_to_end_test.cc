// Two library instances over the host's pipe: peers that keep no device key
// or user state of their own, and the identity and device service that
// answers them with a real ServiceHandler, whose shadow contexts reach the
// fake key server and keep their databases in a temporary directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "client/rpc_requests.pb.h"
#include "core/chain_type.h"
#include "core/http_response_exception.h"
#include "core/internal_error.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/global_context_with_device_key.h"
#include "ipc/error_desc_to_exception.h"
#include "ipc/ipc.h"
#include "service/service_handler.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/forged_puk.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/ipc_pipe.h"
#include "support/key_server_test_env.h"
#include "support/logged_secrets.h"
#include "support/peer_instance.h"
#include "support/service_handler_env.h"
#include "util/user_has_no_sigchain.h"

namespace jexobase {
namespace {

using testing::FakeKeyServer;
using testing::IpcPipe;
using testing::PeerInstance;
using testing::ServiceHandlerEnv;
using testing_util::ThrowsInternalError;

constexpr ServiceHandler::PeerID kPeer = ServiceHandlerEnv::kPeer;
constexpr ServiceHandler::PeerID kOtherPeer = ServiceHandlerEnv::kOtherPeer;
const std::string kShadowUser = "bob";
const std::string& kShadowToken = ServiceHandlerEnv::kPeerAccessToken;
const std::string& kHardwareID = ServiceHandlerEnv::kPeerHardwareID;

std::string publicKeyBytes(const DeviceKey& key) {
  const auto public_key = key.PublicSigningKey();
  return std::string(reinterpret_cast<const char*>(public_key.data()), public_key.size());
}

class ServiceIpcEndToEndTest : public ::testing::Test {
 protected:
  ServiceIpcEndToEndTest() {
    env.handler().RegisterServiceRPCs(main_ctx, pipe.b().Service(), kPeer);
    env.handler().RegisterServiceRPCs(main_ctx, other_pipe.b().Service(), kOtherPeer);
  }
  // Nothing reaches the service once the test is over; its pool still
  // answers into the pipes, which outlive it.
  ~ServiceIpcEndToEndTest() override {
    pipe.b().Shutdown();
    other_pipe.b().Shutdown();
  }

  // One beat of every host: frames carried on both pipes, then the tasks
  // the service queued for its main thread (secret-store writes).
  void heartbeat() {
    pipe.Heartbeat();
    other_pipe.Heartbeat();
    env.manager().ExecuteQueue(main_ctx, false);
  }

  // The shadow user signed up for its peer: RpcType 0, then 1.
  void setUpShadow() {
    peer.SetInitUserArgs(env.InitArgs(kShadowUser));
    peer.EnsureDeviceKey();
  }

  // A user with a one-link chain at the key server.
  void serveChain(const std::string& uid) {
    testing::UserChainForger forger(uid);
    env.server().StoreChains().PutChain(
        ChainType::USER, uid,
        {forger.Append(forger.Root(testing::MakeForgeDevice(0x41), testing::ForgePerUserKey(1)))});
  }

  // The shadow context the service keeps for the peer's user.
  GlobalContextWithDeviceKey& shadow() {
    return *env.handler().GetUserGCtx(Context::NewWorkerThreadContext(Context::JB_SERVICE),
                                      UserID(kShadowUser), kPeer);
  }
  std::shared_ptr<Context> shadowCtx() { return ServiceHandlerEnv::UserCtx(shadow()); }

  // Who the key server saw asking last: the user and the public key of the
  // request's device token.
  std::pair<std::string, std::string> lastAsker() {
    const auto requests = env.server().Requests();
    if (requests.empty() || !requests.back().auth) return {};
    return {requests.back().auth->user_id().uid(), requests.back().auth->device_key().key()};
  }
  static std::pair<std::string, std::string> asker(const std::string& uid, PeerInstance& peer) {
    return {uid, publicKeyBytes(peer.provider.GetDeviceKey())};
  }

  std::string allLogs() {
    return testing::JoinedLines({&env.log(), &pipe.logger(IpcPipe::kA), &pipe.logger(IpcPipe::kB),
                                 &other_pipe.logger(IpcPipe::kA), &other_pipe.logger(IpcPipe::kB),
                                 &peer.user.logger, &other_peer.user.logger,
                                 &own_peer.user.logger});
  }

  const std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
  IpcPipe pipe;
  IpcPipe other_pipe;
  ServiceHandlerEnv env;
  // The shadow user's peer, the same user at another peer, and the
  // service's own user at that other peer.
  PeerInstance peer{kShadowUser, kHardwareID, pipe, [this] { heartbeat(); }};
  PeerInstance other_peer{kShadowUser, kHardwareID, other_pipe, [this] { heartbeat(); }};
  PeerInstance own_peer{ServiceHandlerEnv::kServiceUID, kHardwareID, other_pipe,
                        [this] { heartbeat(); }};
};

TEST_F(ServiceIpcEndToEndTest, AfterSetUpThePeerHoldsTheKeyAndDeviceIdTheServicePosted) {
  setUpShadow();

  ASSERT_TRUE(peer.provider.HasDeviceKey());
  const DeviceKey held = peer.provider.GetDeviceKey();
  EXPECT_EQ(held.Serialize(), shadow().GetDeviceKeyProvider()->GetDeviceKey().Serialize());
  const JBDeviceID device_id = peer.gctx().GetJBDeviceIDAllowEmpty();
  EXPECT_EQ(device_id.size(), 16u);
  EXPECT_EQ(device_id, shadow().GetGCtx()->GetJBDeviceIDAllowEmpty());
  // The service posted that very key for that device of the peer's user,
  // with the peer's token.
  const auto posted = env.server().PostedDeviceKeys();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().uid().uid(), kShadowUser);
  EXPECT_EQ(posted.back().device_id().device_id(), device_id.ToHexString());
  EXPECT_EQ(posted.back().device_key().key(), publicKeyBytes(held));
  EXPECT_EQ(posted.back().access_token().token(), kShadowToken);
}

TEST_F(ServiceIpcEndToEndTest, TheServicesOwnUserIsServedToAPeerOnceItsOwnTokenProvedIt) {
  EXPECT_THAT([&] { own_peer.EnsureDeviceKey(); },
              ThrowsInternalError<InternalError>(
                  1006, 117, "unknown user when fetching global context: alice gctxs_.size()=0"));
  EXPECT_FALSE(own_peer.provider.HasDeviceKey());
  own_peer.SignIn(env.server().Address(), kShadowToken);

  GlobalContextWithDeviceKey& own = env.service();
  ASSERT_TRUE(own_peer.provider.HasDeviceKey());
  EXPECT_EQ(own_peer.provider.GetDeviceKey().Serialize(),
            own.GetDeviceKeyProvider()->GetDeviceKey().Serialize());
  EXPECT_EQ(own_peer.gctx().GetJBDeviceIDAllowEmpty(), own.GetGCtx()->GetJBDeviceIDAllowEmpty());
  // Loads run on the service's own context too.
  serveChain("carol");
  EXPECT_EQ(own_peer.LoadUser(LoadUserArg(UserID("carol")))->GetSeqno(), 1u);
  EXPECT_EQ(lastAsker(), asker(ServiceHandlerEnv::kServiceUID, own_peer));
}

TEST_F(ServiceIpcEndToEndTest, UsersAndTheInboxAreLoadedThroughTheShadow) {
  setUpShadow();
  serveChain("carol");

  const auto carol = peer.LoadUser(LoadUserArg(UserID("carol")));
  EXPECT_EQ(carol->GetUserID(), "carol");
  EXPECT_EQ(carol->GetSeqno(), 1u);
  // The service fetched the chain as the peer's user, with the device key
  // the peer holds.
  EXPECT_EQ(lastAsker(), asker(kShadowUser, peer));

  // A user the key server knows without a chain is an entry of its own,
  // rebuilt with its class.
  env.server().StoreChains().PutChain(ChainType::USER, "chainless", {});
  std::unordered_map<UserID, LoadUserArg> args;
  for (const char* uid : {"carol", "chainless"}) {
    args.emplace(UserID(uid), LoadUserArg(UserID(uid)));
  }
  const PeerInstance::Results results = peer.LoadUserBatch(args);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.at(UserID("carol")).get_result()->GetSeqno(), 1u);
  const ErrorDesc& chainless = results.at(UserID("chainless")).get_error();
  ASSERT_NE(chainless.get_exception_info(), nullptr);
  EXPECT_EQ(chainless.get_exception_info()->get_exception_type(),
            EXCEPTION_TYPE_USER_HAS_NO_SIGCHAIN);
  EXPECT_THAT([&] { std::rethrow_exception(ipc_exim::ErrorDescToException(chainless)); },
              ::testing::Throws<UserHasNoSigchain>());

  EXPECT_EQ(peer.DebugUser(UserID("carol")),
            shadow().GetGCtx()->GetUserLoader()->DebugUser(shadowCtx(), UserID("carol"), {}));
  EXPECT_EQ(peer.GetInbox().SerializeAsString(),
            shadow().GetGCtx()->GetSigchainInbox()->GetInbox(shadowCtx()).SerializeAsString());
}

TEST_F(ServiceIpcEndToEndTest, EnsureDeviceKeyForAUserNobodySetUpFailsAsUnknownUser) {
  EXPECT_THAT([&] { peer.EnsureDeviceKey(); },
              ThrowsInternalError<InternalError>(
                  1006, 117, "unknown user when fetching global context: bob gctxs_.size()=0"));
  EXPECT_FALSE(peer.provider.HasDeviceKey());
}

TEST_F(ServiceIpcEndToEndTest, AKeyServerRefusalReachesThePeerWithStatusApiCodeAndBody) {
  const testing::FakeHTTPAnswer refusal = FakeKeyServer::Error(403, 7, "not allowed here");
  env.server().FailRequests("kwk", refusal);
  peer.SetInitUserArgs(env.InitArgs(kShadowUser));

  try {
    peer.EnsureDeviceKey();
    FAIL() << "the refusal did not cross";
  } catch (const HTTPResponseException& e) {
    EXPECT_EQ(e.get_http_status(), 403);
    EXPECT_EQ(static_cast<int>(e.get_api_code()), 7);
    EXPECT_EQ(e.get_body(), refusal.body);
  }
  EXPECT_FALSE(peer.provider.HasDeviceKey());
}

TEST_F(ServiceIpcEndToEndTest, AnotherPeerIsRefusedTheFirstPeersShadowUntilItSetsTheUserUpItself) {
  setUpShadow();
  serveChain("carol");
  const std::string refusal = "unknown user when fetching global context: bob gctxs_.size()=0";

  EXPECT_THAT([&] { other_peer.EnsureDeviceKey(); },
              ThrowsInternalError<InternalError>(1006, 117, refusal));
  EXPECT_THAT([&] { other_peer.LoadUser(LoadUserArg(UserID("carol"))); },
              ThrowsInternalError<InternalError>(1006, 117, refusal));
  EXPECT_THAT([&] { other_peer.GetInbox(); },
              ThrowsInternalError<InternalError>(1006, 117, refusal));
  EXPECT_FALSE(other_peer.provider.HasDeviceKey());
  // The first peer is still served.
  EXPECT_EQ(peer.LoadUser(LoadUserArg(UserID("carol")))->GetSeqno(), 1u);

  // Once the other peer sets the user up itself, both share the shadow and
  // its device.
  other_peer.SetInitUserArgs(env.InitArgs(kShadowUser));
  other_peer.EnsureDeviceKey();
  EXPECT_EQ(other_peer.provider.GetDeviceKey().Serialize(),
            peer.provider.GetDeviceKey().Serialize());
  EXPECT_EQ(other_peer.gctx().GetJBDeviceIDAllowEmpty(), peer.gctx().GetJBDeviceIDAllowEmpty());
}

TEST_F(ServiceIpcEndToEndTest, APayloadThatDoesNotParseFailsTheCallAtOnce) {
  setUpShadow();
  serveChain("carol");
  // The host mangles the payload of the next request of the type; the
  // service answers with its parse failure. The clock never moves while the
  // peer waits, so the answer is not a time-out.
  const struct {
    RpcType type;
    std::string request;
    std::function<void()> call;
  } cases[] = {
      {RpcType::EnsureDeviceKey, "EnsureDeviceKeyRPCRequest", [&] { peer.EnsureDeviceKey(); }},
      {RpcType::LoadUser, "LoadUserRPCRequest",
       [&] { peer.LoadUser(LoadUserArg(UserID("carol"))); }},
      {RpcType::LoadSigchainInbox, "LoadSigchainInboxRPCRequest", [&] { peer.GetInbox(); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.request);
    pipe.SetFrameRule(IpcPipe::kB, IpcPipe::NextOfType(row.type, IpcPipe::Fate::kCorrupt));
    EXPECT_THAT(row.call, ThrowsInternalError<InternalError>(
                              6001, 117, "parsing message error: client." + row.request));
  }
  // Intact requests are served again.
  EXPECT_EQ(peer.LoadUser(LoadUserArg(UserID("carol")))->GetSeqno(), 1u);
}

TEST_F(ServiceIpcEndToEndTest, NoLogLineOfEitherSideHoldsTheTokenOrTheKey) {
  setUpShadow();
  serveChain("carol");
  peer.LoadUser(LoadUserArg(UserID("carol")));
  own_peer.SignIn(env.server().Address(), kShadowToken);

  const std::string logs = allLogs();
  testing::ExpectNotLogged(logs, kShadowToken);
  testing::ExpectNotLogged(logs, testing::KeyServerTestEnv::kAccessToken);
  for (const DeviceKey& key : {peer.provider.GetDeviceKey(), own_peer.provider.GetDeviceKey()}) {
    for (const std::string& secret : testing::DeviceKeySecrets(key)) {
      testing::ExpectNotLogged(logs, secret);
    }
  }
}

}  // namespace
}  // namespace jexobase
