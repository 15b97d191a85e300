// The service handler's per-user contexts: which context a peer's request
// for a user runs against, how SetInitUserArgs makes a shadow and
// EnsureDeviceKey completes it, and who may use it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/jb_device_id.h"
#include "client/rpc_requests.pb.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/http_response_exception.h"
#include "core/sigchain_server_error.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/escrow_chain_state.h"
#include "devicekeys/global_context_with_device_key.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/db_test_support.h"
#include "runtime/global_context.h"
#include "runtime/jexo_app_logger.h"
#include "service/service_handler.h"
#include "sigchain/user.h"
#include "support/call_log.h"
#include "support/device_process.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/service_handler_env.h"
#include "support/stub_user_loader.h"
#include "support/thread_count.h"
#include "util/unknown_user_error.h"

namespace jexobase {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServiceHandlerEnv;
using testing_util::ThrowsInternalError;
using PeerID = ServiceHandler::PeerID;

constexpr PeerID kPeer = ServiceHandlerEnv::kPeer;
constexpr PeerID kOtherPeer = ServiceHandlerEnv::kOtherPeer;
const std::string kService = ServiceHandlerEnv::kServiceUID;

std::string unknownUser(const std::string& uid, int shadows) {
  return "unknown user when fetching global context: " + uid +
         " gctxs_.size()=" + std::to_string(shadows);
}

// The key server's refusal of a token it was not given for the user.
auto refusedBy401() {
  return ::testing::Throws<HTTPResponseException>(
      ::testing::Property("status", &HTTPResponseException::get_http_status, 401));
}

// A loader that counts its shutdowns where the test can still read them
// after the context that owns it is gone. A shadow's shut-down may reach
// the host at once (its inbox saves what it holds, its lines on a
// main-thread context): it must come with no library mutex held.
class ShutdownCountingLoader : public testing::StubUserLoader {
 public:
  explicit ShutdownCountingLoader(std::atomic<int>* shutdowns) : shutdowns_(shutdowns) {}
  void Shutdown(const std::shared_ptr<Context>&) override {
    testing::CheckNoLibraryMutexHeldForCallback("a shadow's Shutdown");
    ++*shutdowns_;
  }

 private:
  std::atomic<int>* shutdowns_;
};

class ServiceHandlerRegistryTest : public ::testing::Test {
 protected:
  ServiceHandler& handler() { return env.handler(); }

  void SetInitUserArgs(const client::SetInitUserArgsRPCRequest& request, PeerID peer = kPeer) {
    env.OnPool([&](const std::shared_ptr<Context>& ctx) {
      handler().handleSetInitUserArgs(ctx, peer, request);
    });
  }
  client::EnsureDeviceKeyRPCResponse EnsureDeviceKey(const std::string& uid, PeerID peer = kPeer) {
    client::EnsureDeviceKeyRPCRequest request;
    request.set_uid(uid);
    client::EnsureDeviceKeyRPCResponse response;
    env.OnPool([&](const std::shared_ptr<Context>& ctx) {
      response = handler().handleEnsureDeviceKey(ctx, peer, request);
    });
    return response;
  }
  GlobalContextWithDeviceKey* Lookup(const std::string& uid, PeerID peer = kPeer) {
    return handler().GetUserGCtx(ctx, UserID(uid), peer).get();
  }
  // A shadow made directly, as if a peer's SetInitUserArgs had begun.
  GlobalContextWithDeviceKey* Prepare(const std::string& uid, PeerID peer = kPeer) {
    return handler().prepareUserGCtx(ctx, UserID(uid), "hw-" + uid, peer).get();
  }
  std::vector<std::string> HandlerLines(const std::string& function) {
    return testing::LoggedLevelsAndMessages(env.log(), "ServiceHandler", function);
  }

  ServiceHandlerEnv env;
  std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  // Hands the lines to the host's OnJexobaseLog, at once on a main-thread
  // context, as the service's logger does.
  JexoAppLogger host_logger{&env.manager()};
};

// A peer of the service's user that asks for the user's escrow device
// (one-shot mode) is answered as a peer of any other user is: here that
// user has no chain at the server, so its borrow's load refuses it. It is
// not handed the service's persistent device instead, and the request
// proves nothing. (A proven one is refused clearly: the escrow scenario.)
TEST_F(ServiceHandlerRegistryTest, OneShotForTheServicesOwnUserIsRefusedNotAnsweredWithItsDevice) {
  client::SetInitUserArgsRPCRequest request = env.InitArgs(kService);
  request.set_oneshot(true);
  EXPECT_THAT([&] { SetInitUserArgs(request, kPeer); },
              ::testing::ThrowsMessage<SigchainServerError>(HasSubstr("user has no sigchain")));
  EXPECT_FALSE(handler().ServesServiceUser(kPeer));
  EXPECT_THAT([&] { Lookup(kService, kPeer); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser(kService, 0)));
}

TEST_F(ServiceHandlerRegistryTest, TheServicesOwnUserGetsTheServiceContextOnlyForAProvenPeer) {
  // Naming the user proves nothing.
  EXPECT_THAT([&] { Lookup(kService, kPeer); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser(kService, 0)));
  EXPECT_THAT([&] { EnsureDeviceKey(kService, kPeer); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser(kService, 0)));

  // SetInitUserArgs for that user at the service's key server, whose
  // server accepts the peer's token, proves the peer and changes nothing:
  // the service's key-server client and options are the host's alone.
  GlobalContext& service = *env.service().GetGCtx();
  const std::string token = service.GetJBClient()->GetAccessToken();
  const std::string address = service.GetJBClient()->GetAddress();
  const std::string device_name = service.GetInitAuthOptions().device_name;
  client::SetInitUserArgsRPCRequest request = env.InitArgs(kService);
  request.set_access_token("token-of-a-new-session");
  request.set_is_anonymous(true);
  request.set_device_name("renamed");
  SetInitUserArgs(request, kOtherPeer);
  EXPECT_EQ(Lookup(kService, kOtherPeer), &env.service());
  EXPECT_THAT(HandlerLines("GetUserGCtx"), Contains("D using Service gctx " + kService));
  EXPECT_EQ(service.GetJBClient()->GetAccessToken(), token);
  EXPECT_EQ(service.GetJBClient()->GetAddress(), address);
  EXPECT_FALSE(service.GetInitAuthOptions().is_anonymous);
  EXPECT_EQ(service.GetInitAuthOptions().device_name, device_name);
  EXPECT_THAT(HandlerLines("handleSetInitUserArgs"),
              Contains("I gctx already exists, skipping creation"));
  EXPECT_THAT([&] { Lookup(kService, kPeer); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser(kService, 0)));

  // At another key server the user is the peer's own there: a shadow, and
  // the service's context stays as it was.
  request.set_address(ServiceHandlerEnv::kOtherAddress);
  SetInitUserArgs(request, kPeer);
  GlobalContextWithDeviceKey* elsewhere = Lookup(kService, kPeer);
  ASSERT_NE(elsewhere, &env.service());
  EXPECT_EQ(elsewhere->GetGCtx()->GetJBClient()->GetAddress(), ServiceHandlerEnv::kOtherAddress);
  EXPECT_EQ(service.GetJBClient()->GetAddress(), address);
  EXPECT_THAT([&] { Lookup("bob"); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("bob", 1)));
}

// A shadow of the service's user at the service's key server, made while
// the service ran as someone else, is obsolete once the service runs as
// that user: it is dropped, and its token must prove its peer.
TEST_F(ServiceHandlerRegistryTest, AnObsoleteShadowOfTheServicesUserIsShutDownAndDropped) {
  env.service().GetGCtx()->setUID(UserID("someone-else"));
  std::atomic<int> shutdowns{0};
  SetInitUserArgs(env.InitArgs(kService), kPeer);
  client::SetInitUserArgsRPCRequest refused = env.InitArgs(kService);
  refused.set_access_token("not-alices-token");
  SetInitUserArgs(refused, kOtherPeer);
  for (const PeerID peer : {kPeer, kOtherPeer}) {
    Lookup(kService, peer)
        ->GetGCtx()
        ->setUserLoader(std::make_unique<ShutdownCountingLoader>(&shutdowns));
  }
  env.service().GetGCtx()->setUID(UserID(kService));
  env.server().ExpectAccessToken(kService, ServiceHandlerEnv::kPeerAccessToken);

  EXPECT_EQ(Lookup(kService, kPeer), &env.service());
  EXPECT_EQ(shutdowns, 1);
  EXPECT_THAT(
      HandlerLines("GetUserGCtx"),
      Contains("E WARNING: Found obsolete shadow gctx for " + kService +
               " in ServiceHandler even though Service is logged in as the same UID; shutting it "
               "down. The gctx on ServiceHandler may have been improperly initialized through "
               "prepareUserGctx."));
  EXPECT_THAT([&] { Lookup(kService, kOtherPeer); }, refusedBy401());
  EXPECT_EQ(shutdowns, 2);
  EXPECT_THAT([&] { Lookup(kService, kOtherPeer); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser(kService, 0)));
  EXPECT_EQ(Lookup(kService, kPeer), &env.service());
  EXPECT_EQ(shutdowns, 2);
}

// A lookup on a main-thread context hands its line to the host at once,
// and the host may call back in from it: it comes with no lock held (the
// test build's check fails the test otherwise). Every line a lookup writes
// is a row; each still reaches the host.
TEST_F(ServiceHandlerRegistryTest, ALookupsLineReachesTheHostWithNoLockHeld) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string uid;
    PeerID peer;
    std::string line;
  };
  const Case cases[] = {
      {"a shadow", [&] { SetInitUserArgs(env.InitArgs("bob")); }, "bob", kPeer,
       "using ServiceHandler gctx bob"},
      {"the service's user for a proven peer",
       [&] { SetInitUserArgs(env.InitArgs(kService), kOtherPeer); }, kService, kOtherPeer,
       "using Service gctx " + kService},
      {"an obsolete shadow",
       [&] {
         env.service().GetGCtx()->setUID(UserID("someone-else"));
         SetInitUserArgs(env.InitArgs(kService));
         env.service().GetGCtx()->setUID(UserID(kService));
         env.server().ExpectAccessToken(kService, ServiceHandlerEnv::kPeerAccessToken);
       },
       kService, kPeer, "WARNING: Found obsolete shadow gctx for " + kService},
  };
  const std::shared_ptr<Context> main = Context::NewMainThreadContext(Context::JB_SERVICE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler().SetLogger(&env.log());
    c.before();
    env.app().log().Clear();
    handler().SetLogger(&host_logger);
    try {
      handler().GetUserGCtx(main, UserID(c.uid), c.peer);
    } catch (const std::exception&) {
      // After its line the obsolete shadow's proof needs a worker thread.
    }
    std::size_t reached = 0;
    for (const testing::LogLine& line : env.app().Logs()) {
      if (line.line.find(c.line) != std::string::npos) ++reached;
    }
    EXPECT_EQ(reached, 1u);
  }
  handler().SetLogger(&env.log());
}

TEST_F(ServiceHandlerRegistryTest, SetInitUserArgsConfiguresAShadowThatEnsureDeviceKeyCompletes) {
  client::SetInitUserArgsRPCRequest request = env.InitArgs("bob");
  request.set_is_ephemeral(true);
  request.set_hide_email(true);
  request.set_device_type(static_cast<int64_t>(DeviceType::TABLET));
  SetInitUserArgs(request);

  GlobalContextWithDeviceKey* shadow = Lookup("bob");
  ASSERT_NE(shadow, &env.service());
  GlobalContext& gctx = *shadow->GetGCtx();
  EXPECT_EQ(gctx.GetUID(), "bob");
  EXPECT_EQ(gctx.GetHardwareID(), ServiceHandlerEnv::kPeerHardwareID);
  EXPECT_EQ(gctx.GetLog(), &env.log());
  EXPECT_EQ(gctx.GetManager(), &env.manager());
  EXPECT_EQ(gctx.GetJBClient()->GetAccessToken(), ServiceHandlerEnv::kPeerAccessToken);
  EXPECT_EQ(gctx.GetJBClient()->GetAddress(), env.server().Address());
  const InitUserPersistentAuthOptions options = gctx.GetInitAuthOptions();
  EXPECT_TRUE(options.is_ephemeral);
  EXPECT_FALSE(options.is_anonymous);
  EXPECT_TRUE(options.hide_email);
  EXPECT_EQ(options.device_name, "peer device");
  EXPECT_EQ(options.device_type, DeviceType::TABLET);
  EXPECT_THAT(HandlerLines("prepareUserGCtx"),
              Contains("D Creating GCtx for uid: bob hwid: " + ServiceHandlerEnv::kPeerHardwareID));
  // Configured, not complete.
  EXPECT_TRUE(gctx.HasDeviceKeyPoster());
  EXPECT_FALSE(shadow->GetDeviceKeyProvider()->HasDeviceKey());
  EXPECT_FALSE(gctx.HasDBConn());
  EXPECT_FALSE(gctx.HasUserLoader());
  EXPECT_FALSE(gctx.HasSigchainInbox());
  EXPECT_FALSE(gctx.HasServerKeys());

  EnsureDeviceKey("bob");
  EXPECT_TRUE(shadow->GetDeviceKeyProvider()->HasDeviceKey());
  EXPECT_TRUE(gctx.HasJBDeviceID());
  EXPECT_TRUE(gctx.HasDBConn());
  EXPECT_TRUE(gctx.HasUserLoader());
  EXPECT_TRUE(gctx.HasSigchainInbox());
  EXPECT_TRUE(gctx.HasServerKeys());
  EXPECT_EQ(Lookup("bob"), shadow);
  EXPECT_THAT(HandlerLines("GetUserGCtx"), Contains("D using ServiceHandler gctx bob"));
}

TEST_F(ServiceHandlerRegistryTest, ASecondSetInitUserArgsRefreshesTheTokenAndKeepsTheRest) {
  GlobalContextWithDeviceKey* shadow = env.SignInPeer("bob");
  GlobalContext& gctx = *shadow->GetGCtx();
  const std::shared_ptr<IDeviceKeyPoster> poster = gctx.GetDeviceKeyPoster();
  const auto db = gctx.GetDBConn();
  const std::vector<uint8_t> key = shadow->GetDeviceKeyProvider()->GetDeviceKey().Serialize();
  const JBDeviceID device_id = gctx.GetJBDeviceID();

  client::SetInitUserArgsRPCRequest again = env.InitArgs("bob");
  again.set_access_token("token-two");
  again.set_device_name("second name");
  SetInitUserArgs(again);

  EXPECT_EQ(Lookup("bob"), shadow);
  EXPECT_EQ(gctx.GetDeviceKeyPoster(), poster);
  EXPECT_EQ(gctx.GetDBConn(), db);
  EXPECT_EQ(shadow->GetDeviceKeyProvider()->GetDeviceKey().Serialize(), key);
  EXPECT_EQ(gctx.GetJBDeviceID(), device_id);
  EXPECT_EQ(gctx.GetJBClient()->GetAccessToken(), "token-two");
  EXPECT_EQ(gctx.GetInitAuthOptions().device_name, "second name");
  const std::vector<std::string> lines = HandlerLines("handleSetInitUserArgs");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "I gctx already exists, skipping creation"), 1);

  // A second EnsureDeviceKey runs the poster again and keeps the rest.
  const client::EnsureDeviceKeyRPCResponse response = EnsureDeviceKey("bob");
  EXPECT_EQ(response.device_id(), device_id);
  EXPECT_EQ(gctx.GetDBConn(), db);
}

TEST_F(ServiceHandlerRegistryTest, EnsureDeviceKeyForAUserNobodySetUpFailsAndMakesNothing) {
  EXPECT_THAT([&] { EnsureDeviceKey("bob"); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("bob", 0)));
  EXPECT_THAT([&] { EnsureDeviceKey("bob"); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("bob", 0)));
  EXPECT_THAT(HandlerLines("prepareUserGCtx"), Not(Contains(HasSubstr("Creating GCtx"))));
}

// The count counts the asker's own shadows: the others' would tell it what
// the other peers do.
TEST_F(ServiceHandlerRegistryTest, TheUnknownUserCountIsOfTheAskersOwnShadowsOnly) {
  SetInitUserArgs(env.InitArgs("bob"));
  SetInitUserArgs(env.InitArgs("carol"), kOtherPeer);
  SetInitUserArgs(env.InitArgs("erin"), kOtherPeer);
  const struct {
    PeerID peer;
    int shadows;
  } cases[] = {{kPeer, 1}, {kOtherPeer, 2}, {kOtherPeer + 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_THAT([&] { Lookup("dave", c.peer); },
                ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("dave", c.shadows)));
  }
  EXPECT_FALSE(handler().GetUserGCtxNoThrow(ctx, UserID("dave"), kPeer).first);
  EXPECT_THAT(HandlerLines("GetUserGCtxNoThrow"),
              Contains(AllOf(HasSubstr("D unable to fetch gctx for dave "),
                             HasSubstr(unknownUser("dave", 1)))));
}

TEST_F(ServiceHandlerRegistryTest, APeerThatNamesAnotherKeyServerGetsAShadowOfItsOwn) {
  GlobalContextWithDeviceKey* shadow = env.SignInPeer("bob", kPeer);
  const std::vector<uint8_t> key = shadow->GetDeviceKeyProvider()->GetDeviceKey().Serialize();

  EXPECT_THAT([&] { Lookup("bob", kOtherPeer); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("bob", 0)));
  EXPECT_THAT([&] { EnsureDeviceKey("bob", kOtherPeer); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("bob", 0)));

  // The other peer's user at another server: its own shadow, its own
  // token and address; the first peer's shadow stays as it was.
  client::SetInitUserArgsRPCRequest other = env.InitArgs("bob");
  other.set_address(ServiceHandlerEnv::kOtherAddress);
  other.set_access_token("other-peers-token");
  SetInitUserArgs(other, kOtherPeer);
  GlobalContextWithDeviceKey* own = Lookup("bob", kOtherPeer);
  ASSERT_NE(own, shadow);
  EXPECT_EQ(own->GetGCtx()->GetJBClient()->GetAddress(), ServiceHandlerEnv::kOtherAddress);
  EXPECT_EQ(own->GetGCtx()->GetJBClient()->GetAccessToken(), "other-peers-token");
  EXPECT_FALSE(own->GetDeviceKeyProvider()->HasDeviceKey());
  EXPECT_EQ(shadow->GetGCtx()->GetJBClient()->GetAddress(), env.InitArgs("bob").address());
  EXPECT_EQ(shadow->GetGCtx()->GetJBClient()->GetAccessToken(), env.InitArgs("bob").access_token());
  EXPECT_EQ(Lookup("bob", kPeer), shadow);
  EXPECT_EQ(shadow->GetDeviceKeyProvider()->GetDeviceKey().Serialize(), key);
}

// A peer that names a user another peer set up, at the same key server,
// shares that shadow only when the server accepts its own token for the
// shadow's device; whatever it sends, the shadow keeps its owner's address
// and token.
TEST_F(ServiceHandlerRegistryTest, APeerSharesAnotherPeersShadowOnlyWithAnAcceptedToken) {
  constexpr PeerID kThirdPeer = 9;
  GlobalContextWithDeviceKey* shadow = env.SignInPeer("bob", kPeer);
  const std::vector<uint8_t> key = shadow->GetDeviceKeyProvider()->GetDeviceKey().Serialize();
  const std::string address = env.InitArgs("bob").address();
  env.server().ExpectAccessToken("bob", ServiceHandlerEnv::kPeerAccessToken);

  client::SetInitUserArgsRPCRequest hostile = env.InitArgs("bob");
  hostile.set_access_token("invented-token");
  // A refused peer is answered as one naming a user nobody runs as: with a
  // shadow of its own, which its token cannot sign in.
  SetInitUserArgs(hostile, kOtherPeer);
  EXPECT_NE(Lookup("bob", kOtherPeer), shadow);
  EXPECT_THAT([&] { EnsureDeviceKey("bob", kOtherPeer); }, refusedBy401());
  EXPECT_THAT(HandlerLines("proveToken"),
              Contains(HasSubstr("E peer 8 not admitted to the shadow of bob: ")).Times(1));

  // A peer with the user's own token shares the shadow and its device.
  SetInitUserArgs(env.InitArgs("bob"), kThirdPeer);
  const client::EnsureDeviceKeyRPCResponse answer = EnsureDeviceKey("bob", kThirdPeer);
  EXPECT_EQ(answer.device_key(), std::string(key.begin(), key.end()));
  EXPECT_EQ(Lookup("bob", kThirdPeer), shadow);
  // A sharing peer's token the server refuses is refused, and changes
  // nothing; naming another server, it leaves the shadow for one of its own
  // there.
  client::SetInitUserArgsRPCRequest renamed = env.InitArgs("bob");
  renamed.set_access_token("renewed-token");
  renamed.set_device_name("renamed");
  EXPECT_THAT([&] { SetInitUserArgs(renamed, kThirdPeer); }, refusedBy401());
  hostile.set_address(ServiceHandlerEnv::kOtherAddress);
  SetInitUserArgs(hostile, kThirdPeer);
  EXPECT_NE(Lookup("bob", kThirdPeer), shadow);

  GlobalContext& gctx = *shadow->GetGCtx();
  EXPECT_EQ(gctx.GetJBClient()->GetAddress(), address);
  EXPECT_EQ(gctx.GetJBClient()->GetAccessToken(), ServiceHandlerEnv::kPeerAccessToken);
  EXPECT_EQ(gctx.GetInitAuthOptions().device_name, "peer device");
  EXPECT_EQ(shadow->GetDeviceKeyProvider()->GetDeviceKey().Serialize(), key);
  EXPECT_EQ(Lookup("bob", kPeer), shadow);
  EXPECT_THAT(env.AllLogs(), Not(HasSubstr("invented-token")));
}

// Whether the shadow's owner goes before its member hands in the user's
// renewed token, or after.
struct OwnerGoes {
  const char* name;
  bool first;
};

void PrintTo(const OwnerGoes& goes, std::ostream* out) { *out << goes.name; }

class ServiceHandlerSharedTokenTest : public ServiceHandlerRegistryTest,
                                      public ::testing::WithParamInterface<OwnerGoes> {};

// One user's two peers share a shadow; the host renews the user's token
// and only the member is left to hand it in. The member's token, proven at
// the shadow's address for the shadow's device, becomes the shadow's; once
// the owner has gone, the member also sets the shadow's options.
TEST_P(ServiceHandlerSharedTokenTest, AMembersProvenTokenBecomesTheShadows) {
  constexpr PeerID kMember = 9;
  const std::string renewed = "bob-token-renewed-77c2";
  GlobalContextWithDeviceKey* shadow = env.SignInPeer("bob", kPeer);
  const std::vector<uint8_t> key = shadow->GetDeviceKeyProvider()->GetDeviceKey().Serialize();
  env.server().ExpectAccessToken("bob", ServiceHandlerEnv::kPeerAccessToken);
  SetInitUserArgs(env.InitArgs("bob"), kMember);
  ASSERT_EQ(Lookup("bob", kMember), shadow);

  if (GetParam().first) handler().ShutDown(ctx, handler().ForgetPeer(kPeer));
  env.server().ExpectAccessToken("bob", renewed);
  client::SetInitUserArgsRPCRequest renewal = env.InitArgs("bob");
  renewal.set_access_token(renewed);
  renewal.set_device_name("renamed");
  SetInitUserArgs(renewal, kMember);
  if (!GetParam().first) handler().ShutDown(ctx, handler().ForgetPeer(kPeer));

  EXPECT_EQ(Lookup("bob", kMember), shadow);
  EXPECT_EQ(shadow->GetGCtx()->GetJBClient()->GetAccessToken(), renewed);
  EXPECT_EQ(EnsureDeviceKey("bob", kMember).device_key(), std::string(key.begin(), key.end()));
  EXPECT_EQ(shadow->GetGCtx()->GetInitAuthOptions().device_name,
            GetParam().first ? "renamed" : "peer device");
  EXPECT_THAT([&] { Lookup("bob", kPeer); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("bob", 0)));
}

INSTANTIATE_TEST_SUITE_P(Orders, ServiceHandlerSharedTokenTest,
                         ::testing::Values(OwnerGoes{"OwnerGoesFirst", true},
                                           OwnerGoes{"OwnerGoesLast", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that names ever more users keeps at most the bound of shadows: the
// one it used least recently goes, with its open database; another peer's
// shadows stay.
TEST_F(ServiceHandlerRegistryTest, APeerKeepsAtMostTheBoundOfShadows) {
  constexpr std::size_t kBound = ServiceHandler::kMaxShadowsPerPeer;
  const auto user = [](std::size_t i) { return "made-up-" + std::to_string(i); };
  (void)env.SignInPeer("bob", kOtherPeer);
  for (std::size_t i = 0; i < kBound; ++i) (void)env.SignInPeer(user(i), kPeer);
  for (std::size_t i = 0; i < kBound; ++i) EXPECT_NO_THROW(Lookup(user(i), kPeer)) << i;
  const std::size_t descriptors = testing::OpenDescriptorCount();

  // The oldest was used last: the second oldest goes first.
  (void)Lookup(user(0), kPeer);
  for (std::size_t i = kBound; i < kBound + 3; ++i) (void)env.SignInPeer(user(i), kPeer);
  EXPECT_EQ(handler().ShadowCount(), kBound + 1);
  EXPECT_LE(testing::OpenDescriptorCount(), descriptors);
  for (const std::size_t gone : {1, 2, 3}) {
    EXPECT_THROW(Lookup(user(gone), kPeer), UnknownUserError) << gone;
  }
  for (const std::size_t kept : {std::size_t{0}, kBound, kBound + 1, kBound + 2}) {
    EXPECT_NO_THROW(Lookup(user(kept), kPeer)) << kept;
  }
  EXPECT_NO_THROW(Lookup("bob", kOtherPeer));
}

// A guest's device lives as long as the handler: its database is in
// memory, so that no service life leaves a file behind that none opens
// again. A persistent shadow's database is a file, which the next life
// reopens with the same device.
TEST_F(ServiceHandlerRegistryTest, AGuestShadowKeepsItsDatabaseInMemory) {
  const auto files = [&] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(env.dir())) {
      ++count;
    }
    return count;
  };
  const std::size_t before = files();
  client::SetInitUserArgsRPCRequest guest = env.InitArgs("guest-user");
  guest.set_is_ephemeral(true);
  SetInitUserArgs(guest);
  (void)EnsureDeviceKey("guest-user");
  ASSERT_TRUE(Lookup("guest-user")->GetGCtx()->HasDBConn());
  EXPECT_EQ(files(), before);

  (void)env.SignInPeer("bob");
  EXPECT_GT(files(), before);
}

struct EmptyUidCase {
  const char* name;
  const char* service_uid;
};

class ServiceHandlerEmptyUidTest : public ServiceHandlerRegistryTest,
                                   public ::testing::WithParamInterface<EmptyUidCase> {};

TEST_P(ServiceHandlerEmptyUidTest, AnEmptyUserIdNamesNobody) {
  env.service().GetGCtx()->setUID(UserID(GetParam().service_uid));
  SetInitUserArgs(env.InitArgs("bob"));
  EXPECT_THAT([&] { Lookup(""); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("", 1)));
  EXPECT_THAT([&] { SetInitUserArgs(env.InitArgs("")); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("", 1)));
  EXPECT_THAT([&] { EnsureDeviceKey(""); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("", 1)));
}

INSTANTIATE_TEST_SUITE_P(ServiceSignedInOrNot, ServiceHandlerEmptyUidTest,
                         ::testing::Values(EmptyUidCase{"SignedIn", "alice"},
                                           EmptyUidCase{"WithoutUser", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceHandlerRegistryTest, OneShotModeWithoutEscrowDeviceLeavesNoShadow) {
  // Bob's chain, posted from a device of his own, has no escrow device;
  // the server holds a key-wrapping key for that device, which proves his
  // token.
  testing::TempDir bob_dir;
  {
    testing::DeviceProcess bob(env.server(),
                               testing::MakeDeviceIdentity("bob", '\x05', bob_dir.str()));
    bob.PostRoot(env.server().StoreChains(), "laptop");
    env.server().SetKeyWrappingKey("bob", bob.device_id().ToHexString(), std::string(32, 'k'));
  }

  client::SetInitUserArgsRPCRequest oneshot = env.InitArgs("bob");
  oneshot.set_oneshot(true);
  // The service's loader fetches the user with the service's device: the
  // request's context carries no key.
  EXPECT_THAT([&] { SetInitUserArgs(oneshot); },
              ThrowsInternalError<ClientException>(
                  1, 188, "Make: no escrow device: cannot start oneshot mode"));
  EXPECT_THAT([&] { Lookup("bob"); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("bob", 0)));

  // The later sign-in makes a shadow of its own, with its own poster.
  SetInitUserArgs(env.InitArgs("bob"));
  EXPECT_TRUE(Lookup("bob")->GetGCtx()->HasDeviceKeyPoster());
}

// One-shot mode borrows the escrow device key that the service's own loader
// holds for the named user. A peer that names the user with a token nobody
// checked, at a key server of its choosing or at the service's own server
// spelled another way, must not be handed that key: only a peer whose token
// the service's key server accepts for the escrow device may hold it.
struct OneShotCase {
  const char* name;
  std::string uid;
  // Where the peer says the user is: "" for the service's own server, "/"
  // for the same spelled with a trailing slash.
  std::string address;
};

void PrintTo(const OneShotCase& row, std::ostream* os) { *os << row.name; }

class ServiceHandlerOneShotFixture : public ServiceHandlerRegistryTest {
 protected:
  // The loader answers the next load with a user whose escrow device key is
  // `escrow_key`.
  void queueEscrowUser(const DeviceKey& escrow_key) {
    auto loader = std::make_unique<testing::StubUserLoader>();
    loader->QueueUser(std::make_shared<User>(
        env.service().GetGCtx(), std::make_unique<user_sigchain::State>(testing::EscrowChainState(
                                     testing::SerializedDeviceKey(escrow_key)))));
    env.service().GetGCtx()->setUserLoader(std::move(loader));
  }
  // The device key a one-shot peer is handed, empty when it is refused.
  std::string oneShotKey(const std::string& uid, const std::string& address,
                         const std::string& token, PeerID peer = kOtherPeer) {
    client::SetInitUserArgsRPCRequest oneshot = env.InitArgs(uid);
    oneshot.set_access_token(token);
    oneshot.set_address(address);
    oneshot.set_oneshot(true);
    try {
      SetInitUserArgs(oneshot, peer);
      return EnsureDeviceKey(uid, peer).device_key();
    } catch (const std::exception&) {
      return "";  // Refused: nothing handed out.
    }
  }
};

class ServiceHandlerOneShotTest : public ServiceHandlerOneShotFixture,
                                  public ::testing::WithParamInterface<OneShotCase> {};

TEST_P(ServiceHandlerOneShotTest, AnUnprovenPeerIsNotHandedTheUsersEscrowDeviceKey) {
  const DeviceKey escrow_key = DeviceKey::KeyGen();
  queueEscrowUser(escrow_key);
  const std::string address = GetParam().address.empty()  ? env.server().Address()
                              : GetParam().address == "/" ? env.server().Address() + "/"
                                                          : GetParam().address;
  const std::string handed = oneShotKey(GetParam().uid, address, "forged-token-0000");
  EXPECT_FALSE(handed == testing::SerializedDeviceKey(escrow_key))
      << "an unproven peer was handed the escrow device key of " << GetParam().uid;
  EXPECT_TRUE(handed.empty()) << "an unproven peer was handed a device key of " << GetParam().uid;
}

INSTANTIATE_TEST_SUITE_P(
    AtAnyAddress, ServiceHandlerOneShotTest,
    ::testing::Values(OneShotCase{"AtItsOwnServer", kService, "https://evil.test"},
                      OneShotCase{"AtTheServicesServerSpelledWithASlash", kService, "/"},
                      OneShotCase{"ForAnotherUserAtItsOwnServer", "carol", "https://evil.test"},
                      OneShotCase{"ForAnotherUserAtTheServicesServerSpelledWithASlash", "carol",
                                  "/"},
                      OneShotCase{"ForAnotherUserAtTheServicesServer", "carol", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The mode itself still works: a peer whose token the service's key server
// gives the key-wrapping key of the user's own device borrows the escrow
// device; another token is refused.
TEST_F(ServiceHandlerOneShotFixture, APeerWhoseTokenTheServerAcceptsForTheEscrowDeviceBorrowsIt) {
  const DeviceKey escrow_key = DeviceKey::KeyGen();
  env.server().ExpectAccessToken("carol", ServiceHandlerEnv::kPeerAccessToken);
  env.server().SetKeyWrappingKey("carol", JBDeviceID("device-aaaaaaa01").ToHexString(),
                                 std::string(32, 'k'));
  queueEscrowUser(escrow_key);
  EXPECT_TRUE(oneShotKey("carol", env.server().Address(), "forged-token-0000", kPeer).empty());
  queueEscrowUser(escrow_key);
  EXPECT_EQ(oneShotKey("carol", env.server().Address(), ServiceHandlerEnv::kPeerAccessToken),
            testing::SerializedDeviceKey(escrow_key));
}

// The service's own user's escrow device is not lent: a peer of that user
// is refused once its token proves it, and a token that proves nothing is
// refused by its proof, as for any user.
TEST_F(ServiceHandlerOneShotFixture, TheServicesOwnUsersEscrowDeviceIsNotLent) {
  const DeviceKey escrow_key = DeviceKey::KeyGen();
  client::SetInitUserArgsRPCRequest oneshot = env.InitArgs(kService);
  oneshot.set_oneshot(true);
  env.server().ExpectAccessToken(kService, oneshot.access_token());
  env.server().SetKeyWrappingKey(kService, JBDeviceID("device-aaaaaaa01").ToHexString(),
                                 std::string(32, 'k'));
  queueEscrowUser(escrow_key);
  EXPECT_THAT([&] { SetInitUserArgs(oneshot, kOtherPeer); },
              ThrowsInternalError<ClientException>(
                  1, 0, HasSubstr("one-shot mode for " + kService + ": the service runs as")));
  queueEscrowUser(escrow_key);
  EXPECT_TRUE(oneShotKey(kService, env.server().Address(), "forged-token-0000").empty());
  EXPECT_FALSE(handler().ServesServiceUser(kOtherPeer));
  EXPECT_THAT([&] { Lookup(kService, kOtherPeer); },
              ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser(kService, 0)));
}

TEST_F(ServiceHandlerRegistryTest, DestroyingTheHandlerShutsEveryShadowDown) {
  std::atomic<int> shutdowns{0};
  for (const char* uid : {"bob", "carol"}) {
    Prepare(uid)->GetGCtx()->setUserLoader(std::make_unique<ShutdownCountingLoader>(&shutdowns));
  }
  env.DestroyHandler();
  EXPECT_EQ(shutdowns, 2);
}

TEST_F(ServiceHandlerRegistryTest, NoLogLineOrErrorTextShowsTheAccessToken) {
  env.SignInPeer("bob");
  SetInitUserArgs(env.InitArgs("bob"));
  // A key server that refuses the next user's device key.
  env.server().RefuseSignedInDeviceKeyPosts(
      testing::FakeKeyServer::Error(403, 8, "forbidden for this token"));
  SetInitUserArgs(env.InitArgs("carol"));
  std::string error;
  try {
    EnsureDeviceKey("carol");
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_FALSE(error.empty());
  EXPECT_THAT(error, Not(HasSubstr(ServiceHandlerEnv::kPeerAccessToken)));
  EXPECT_THAT(env.AllLogs(), Not(HasSubstr(ServiceHandlerEnv::kPeerAccessToken)));
}

// Two pool threads making the same user's shadow at once, for two peers:
// each gets a shadow of its own.
TEST(ServiceHandlerRegistryThreadsTest, TwoPeersMakingOneUsersShadowAtOnceGetOneEach) {
  ServiceHandlerEnv env;
  for (const std::string uid : {"bob", "carol", "dave", "erin"}) {
    std::atomic<int> ready{0};
    GlobalContextWithDeviceKey* made[2] = {nullptr, nullptr};
    const PeerID peers[2] = {kPeer, kOtherPeer};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        const auto ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
        ++ready;
        while (ready < 2) std::this_thread::yield();
        made[i] = env.handler().prepareUserGCtx(ctx, UserID(uid), "hw", peers[i]).get();
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_NE(made[0], nullptr) << uid;
    ASSERT_NE(made[1], nullptr) << uid;
    EXPECT_NE(made[0], made[1]) << uid;
    const auto ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(env.handler().GetUserGCtx(ctx, UserID(uid), peers[i]).get(), made[i]) << uid;
    }
  }
  EXPECT_THAT(
      [&] {
        env.handler().GetUserGCtx(Context::NewWorkerThreadContext(Context::JB_SERVICE),
                                  UserID("zed"), kPeer);
      },
      ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("zed", 4)));
  // Each peer is told the number of its own shadows only.
  EXPECT_THAT(
      [&] {
        env.handler().GetUserGCtx(Context::NewWorkerThreadContext(Context::JB_SERVICE),
                                  UserID("zed"), kPeer + 100);
      },
      ThrowsInternalError<UnknownUserError>(1006, 20, unknownUser("zed", 0)));
}

}  // namespace
}  // namespace jexobase

namespace jexobase {
namespace {

// A peer's EnsureDeviceKey waits on its device-key post while the service
// signs in as the same user and another peer's request drops the shadow:
// the waiting request keeps the shadow alive and ends with an error.
TEST(ServiceHandlerRegistryThreadsTest, ARequestCaughtByTheDropOfItsShadowEndsWithAnError) {
  ServiceHandlerEnv env;
  env.OnPool([&](const std::shared_ptr<Context>& ctx) {
    env.handler().handleSetInitUserArgs(ctx, kPeer, env.InitArgs("carol"));
  });
  env.server().HoldAnswers("deviceKey");
  std::exception_ptr failure;
  bool answered = false;
  std::atomic<bool> done{false};
  std::thread request([&] {
    try {
      client::EnsureDeviceKeyRPCRequest ensure;
      ensure.set_uid("carol");
      (void)env.handler().handleEnsureDeviceKey(
          Context::NewWorkerThreadContext(Context::JB_SERVICE), kPeer, ensure);
      answered = true;
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  // Bounded waits, pumping the host's queue meanwhile.
  const auto waitFor = [&](const std::function<bool()>& condition) {
    env.OnPool([&](const std::shared_ptr<Context>&) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    return condition();
  };
  const bool held = waitFor([&] { return !env.server().HeldRequestIDs().empty(); });

  env.service().GetGCtx()->setUID(UserID("carol"));
  client::LoadSigchainInboxRPCRequest inbox;
  inbox.set_uid("carol");
  // The peer's next request finds its shadow obsolete and drops it; the key
  // server knows no key-wrapping key of carol's for the service's device,
  // so the peer is not proven either.
  env.OnPool([&](const std::shared_ptr<Context>& ctx) {
    EXPECT_ANY_THROW((void)env.handler().handleLoadSigchainInbox(ctx, kPeer, inbox));
  });
  env.server().HoldAnswers("deviceKey", false);
  env.server().ReleaseHeld();
  const bool ended = waitFor([&] { return done.load(); });
  request.join();

  ASSERT_TRUE(held);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(answered);
  EXPECT_THAT([&] { std::rethrow_exception(failure); },
              ThrowsInternalError<ClientException>(
                  1, 0, "the context of carol was dropped while the request ran"));
  EXPECT_THAT(testing::LoggedLevelsAndMessages(env.log(), "ServiceHandler", "GetUserGCtx"),
              Contains(HasSubstr("E WARNING: Found obsolete shadow gctx for carol")));
}

}  // namespace
}  // namespace jexobase
