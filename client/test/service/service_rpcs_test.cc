// What the service answers to its peers: each handler runs against the
// per-user context of the user its request names, traces the caller and the
// peer, and answers or fails as that context allows; registered on a peer's
// IPCService, every request goes to the service pool and comes back as an
// answer or an error record; the device key, the access token and the
// per-user-key seeds it handled leave no copy behind in freed memory or the
// log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/rpc.pb.h"
#include "core/client_exception.h"
#include "core/exception_to_error_desc.h"
#include "core/internal_error.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/phase2_local_device_key_poster.h"
#include "ipc/ipc_service.h"
#include "ipc/rpc_error_import.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "service/service_handler.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"
#include "support/call_log.h"
#include "support/freed_memory_watch.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/logged_secrets.h"
#include "support/recording_endpoint_back.h"
#include "support/recording_inbox_storage.h"
#include "support/service_handler_env.h"
#include "support/stub_device_key_poster.h"
#include "support/stub_user_loader.h"
#include "util/unknown_user_error.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using testing::LoggedLevelsAndMessages;
using testing::LoggedMessages;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::RecordingEndpointBack;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

// The expected log texts spell this id out as "jbiid: 7", and one test registers with a literal 7
// beside a literal 8. A different value in the environment has to be carried into those places
// too.
constexpr ServiceHandler::PeerID kPeer = testing::ServiceHandlerEnv::kPeer;
const std::string kServiceUID = testing::ServiceHandlerEnv::kServiceUID;
// A user other than the one the service is signed in as. Initialising it for a peer gives that
// peer a context of its own, so a test that needs a context without a key starts from this uid.
const std::string kShadowUID = "peer-user";
const std::string kGetDeviceKeyFailure =
    "GetDeviceKey: long term signing key pair not loaded, failed permanently";

// Sets nothing but the uid, which is the field the handlers look the context up by. The traces of
// these requests therefore have no "hwid:" part.
template <typename Request>
Request ForUser(const std::string& uid) {
  Request request;
  request.set_uid(uid);
  return request;
}

// For the request types that also name the calling instance. The hardware id set here is what
// shows up as "hwid: ..." in the handler's trace, between the uid and the peer.
template <typename Request>
Request FromInstance(const std::string& uid, const std::string& hardware_id) {
  Request request = ForUser<Request>(uid);
  request.set_hardware_id(hardware_id);
  return request;
}

// Brings a key into the form of the protobuf bytes fields, so that the two compare with ==. The
// result is an ordinary copy of the key material, so it is not to be called while a
// FreedMemoryWatch looks for that key.
std::string Serialized(const DeviceKey& key) {
  const std::vector<uint8_t> bytes = key.Serialize();
  return std::string(bytes.begin(), bytes.end());
}

// A user with nothing but a uid and a sequence number, enough for a test to tell which of the
// queued users came back in an answer.
std::shared_ptr<const User> UserAt(GlobalContext* gctx, const std::string& uid, uint64_t seqno) {
  client::UserChainState state;
  state.mutable_user_id()->set_uid(uid);
  state.mutable_chain_state()->mutable_seqno()->set_seqno(seqno);
  return std::make_shared<User>(gctx, std::make_unique<user_sigchain::State>(state));
}

// The service signed in on the fake key server under a real handler, its
// poster and loader replaced by stubs the tests script, and a peer's
// IPCService whose answers a recording endpoint keeps.
class ServiceRpcsTest : public ::testing::Test {
 protected:
  // The context takes ownership of both stubs, so their raw pointers are taken before the move,
  // when the unique_ptr still holds them. A test that installs another poster or loader must no
  // longer script the stub through poster_ or loader_.
  ServiceRpcsTest() {
    auto poster = std::make_unique<testing::StubDeviceKeyPoster>();
    poster_ = poster.get();
    ServiceGCtx().setDeviceKeyPoster(std::move(poster));
    auto loader = std::make_unique<testing::StubUserLoader>();
    loader_ = loader.get();
    ServiceGCtx().setUserLoader(std::move(loader));
    // The endpoint is handed over by address and set before a test can deliver a request, so that
    // answers have somewhere to go from the start.
    ipc_.SetEndpoint(&endpoint_);
    // The peer proves it runs as the service's user.
    env_.OnPool([&](const std::shared_ptr<Context>& ctx) {
      handler().handleSetInitUserArgs(ctx, kPeer, env_.InitArgs(kServiceUID));
    });
  }
  // The pool's tasks answer through the endpoint and the service below:
  // they end before those go.
  ~ServiceRpcsTest() override { env_.StopPool(); }

  ServiceHandler& handler() { return env_.handler(); }
  GlobalContext& ServiceGCtx() { return *env_.service().GetGCtx(); }

  // Registers under a main-thread context because RegisterServiceRPCs throws under a worker one.
  // The peer id given here is the one the handlers see for requests arriving on ipc_; the request
  // itself does not carry it.
  void Register(ServiceHandler::PeerID peer_id = kPeer) {
    handler().RegisterServiceRPCs(Context::NewMainThreadContext(Context::JB_SERVICE), ipc_,
                                  peer_id);
  }

  // Hands the IPCService one request frame as the endpoint would.
  void Deliver(RpcType type, uint64_t seqno, const client::RPCMessage& message) {
    // The sequence number passed in comes back as response_to of the recorded answer. That is how
    // the tests pair answers with requests, since the pool may finish them in another order.
    ipc_.handleEndpointMessage(Context::NewWorkerThreadContext(Context::NONE), seqno, type,
                               std::nullopt, message);
  }
  // Wraps the request the way a peer sends it: serialised into the payload of an RPCMessage. The
  // local message dies on return, and with it a copy of the whole request, which matters when the
  // request itself carries a watched secret.
  void Receive(RpcType type, uint64_t seqno, const google::protobuf::MessageLite& request) {
    client::RPCMessage message;
    message.set_payload(request.SerializeAsString());
    Deliver(type, seqno, message);
  }

  std::vector<std::string> Logged(const std::string& function) {
    return LoggedMessages(env_.log(), "ServiceHandler", function);
  }

  // Before the service context, whose recording inbox storage (where a test
  // installs one) records into it until it goes.
  testing::CallLog inbox_calls_;
  // Has to be declared before key_, whose initialiser already asks this environment's service for
  // its key.
  testing::ServiceHandlerEnv env_;
  // A copy taken when the fixture is built. It stays the old key after a test rotates the
  // provider's, which is what lets the rotation test tell the two apart.
  const DeviceKey key_ = env_.service().GetDeviceKeyProvider()->GetDeviceKey();
  testing::StubDeviceKeyPoster* poster_ = nullptr;
  testing::StubUserLoader* loader_ = nullptr;
  // A worker-thread context for calling the handlers directly, without the IPCService or the pool.
  // It is also what the off-main-thread registration test passes in to be turned away.
  std::shared_ptr<Context> ctx_ = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  // Declared before ipc_, which holds its address: members are destroyed in reverse order, so the
  // endpoint outlives the IPCService.
  RecordingEndpointBack endpoint_;
  IPCService ipc_{"Service", &env_.log()};
};

// Each row calls one handler directly and names the scope whose log lines are then read. The text
// is the same for entry and exit; only the leading "+ " or "- " differs.
TEST_F(ServiceRpcsTest, EveryHandlerTracesTheCallersUserItsHardwareIdAndThePeer) {
  const std::string with_hwid = "uid: " + kServiceUID + " hwid: hw-9 jbiid: 7";
  const std::string without_hwid = "uid: " + kServiceUID + " jbiid: 7";
  const struct {
    std::string function;
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {"handleSetInitUserArgs",
       [&] {
         // The hardware id is set by hand so that the trace can be compared with the same text as
         // the rows built by FromInstance.
         auto request = env_.InitArgs(kServiceUID);
         request.set_hardware_id("hw-9");
         handler().handleSetInitUserArgs(ctx_, kPeer, request);
       },
       with_hwid},
      {"handleEnsureDeviceKey",
       [&] {
         handler().handleEnsureDeviceKey(ctx_, kPeer,
                                         ForUser<client::EnsureDeviceKeyRPCRequest>(kServiceUID));
       },
       without_hwid},
      {"handleRotateDeviceKey",
       [&] {
         handler().handleRotateDeviceKey(ctx_, kPeer,
                                         ForUser<client::RotateDeviceKeyRPCRequest>(kServiceUID));
       },
       without_hwid},
      {"handleClearDeviceKeyCache",
       [&] {
         handler().handleClearDeviceKeyCache(
             ctx_, kPeer, ForUser<client::ClearDeviceKeyCacheRPCRequest>(kServiceUID));
       },
       without_hwid},
      {"handleClearDeviceKeyLocal",
       [&] {
         handler().handleClearDeviceKeyLocal(
             ctx_, kPeer, ForUser<client::ClearDeviceKeyLocalRPCRequest>(kServiceUID));
       },
       without_hwid},
      {"handleLoadUser",
       [&] {
         handler().handleLoadUser(ctx_, kPeer,
                                  FromInstance<client::LoadUserRPCRequest>(kServiceUID, "hw-9"));
       },
       with_hwid},
      {"handleLoadUserBatch",
       [&] {
         handler().handleLoadUserBatch(
             ctx_, kPeer, FromInstance<client::LoadUserBatchRPCRequest>(kServiceUID, "hw-9"));
       },
       with_hwid},
      {"handleUserLoaderDebugUser",
       [&] {
         handler().handleUserLoaderDebugUser(
             ctx_, kPeer, FromInstance<client::UserLoaderDebugUserRPCRequest>(kServiceUID, "hw-9"));
       },
       with_hwid},
      {"handleLoadSigchainInbox",
       [&] {
         handler().handleLoadSigchainInbox(
             ctx_, kPeer, FromInstance<client::LoadSigchainInboxRPCRequest>(kServiceUID, "hw-9"));
       },
       with_hwid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    // Whether the call succeeds does not matter: the scope closes either way.
    try {
      c.call();
    } catch (...) {
    }
    // A superset is enough, as a handler may log more between entry and exit, and the fixture has
    // already run handleSetInitUserArgs once under the same function name. The "- " line must be
    // there even when the call threw.
    EXPECT_THAT(Logged(c.function), IsSupersetOf({"+ " + c.text, "- " + c.text}));
  }
}

TEST_F(ServiceRpcsTest, EnsureDeviceKeyAnswersTheProvidersKeyAndTheDeviceIdEvenWhenEmpty) {
  const auto request = ForUser<client::EnsureDeviceKeyRPCRequest>(kServiceUID);
  const auto answer = handler().handleEnsureDeviceKey(ctx_, kPeer, request);
  EXPECT_EQ(answer.device_key(), Serialized(key_));
  // Without this check the comparison that follows would also hold if both ids were empty.
  EXPECT_FALSE(answer.device_id().empty());
  EXPECT_EQ(answer.device_id(), ServiceGCtx().GetJBDeviceIDAllowEmpty());

  // With the id emptied, the handler must still answer instead of failing.
  ServiceGCtx().setJBDeviceID(JBDeviceID());
  const auto without_id = handler().handleEnsureDeviceKey(ctx_, kPeer, request);
  // Presence is checked apart from the value: reading an unset protobuf string gives "" as well,
  // so the comparison alone could not tell an empty id from one left out.
  EXPECT_TRUE(without_id.has_device_id());
  EXPECT_EQ(without_id.device_id(), "");
}

TEST_F(ServiceRpcsTest, RotateDeviceKeyRunsOnTheOldKeyAndAnswersTheNewOne) {
  const DeviceKey rotated = DeviceKey::KeyGen();
  std::string rotated_with;
  // Stands in for the rotation. It first notes the key that the context carries and only then
  // replaces the provider's, so rotated_with shows what the handler supplied, not what the hook
  // installed. The provider gets its own copy because rotated is still needed for the comparison
  // with the answer.
  poster_->on_rotate = [&](const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) {
    rotated_with = Serialized(ctx->GetDeviceKey());
    provider.SetDeviceKey(std::make_unique<DeviceKey>(rotated));
  };
  const auto answer = handler().handleRotateDeviceKey(
      ctx_, kPeer, ForUser<client::RotateDeviceKeyRPCRequest>(kServiceUID));
  EXPECT_EQ(rotated_with, Serialized(key_));
  EXPECT_EQ(answer.device_key(), Serialized(rotated));
  EXPECT_THAT(Logged("handleRotateDeviceKey"),
              Not(Contains(StartsWith("unable to rotate device key: "))));
}

// The error has to come out twice: as a log line, and to the caller with its type, code and
// message unchanged.
TEST_F(ServiceRpcsTest, AFailedRotationIsLoggedWithItsErrorAndRethrown) {
  const ClientException refused(1, "rotation refused", EXT_CODE_NONE);
  poster_->on_rotate = [&](const std::shared_ptr<Context>&, DeviceKeyProvider&) { throw refused; };
  EXPECT_THAT(
      [&] {
        handler().handleRotateDeviceKey(ctx_, kPeer,
                                        ForUser<client::RotateDeviceKeyRPCRequest>(kServiceUID));
      },
      ThrowsInternalError<ClientException>(1, 0, "rotation refused"));
  // The expected text is made with the same conversion and function name as the handler's, so the
  // test does not depend on how printf() lays out an error.
  const std::string rendered =
      ExceptionToErrorDesc("handleRotateDeviceKey", std::make_exception_ptr(refused)).printf();
  // The "I" in front is the level the line was logged at, so a change of level fails the test as
  // well as a change of text.
  EXPECT_THAT(LoggedLevelsAndMessages(env_.log(), "ServiceHandler", "handleRotateDeviceKey"),
              Contains("I unable to rotate device key: " + rendered));
}

// Looking up the context comes before the part whose failures are logged. A caller with no context
// therefore gets UnknownUserError, and the log does not claim that a rotation was tried.
TEST_F(ServiceRpcsTest, RotateDeviceKeyForAUserWithoutContextFailsBeforeTheRotationLog) {
  EXPECT_THROW(handler().handleRotateDeviceKey(
                   ctx_, kPeer, ForUser<client::RotateDeviceKeyRPCRequest>("stranger")),
               UnknownUserError);
  EXPECT_THAT(Logged("handleRotateDeviceKey"),
              Not(Contains(StartsWith("unable to rotate device key: "))));
}

// A clear of the signed-in service's cache leaves it keyed: its poster puts
// the device's key back at once, so a second clear finds one too.
TEST_F(ServiceRpcsTest, AClearDeviceKeyCacheLeavesTheSignedInServiceKeyed) {
  // Puts the real poster, working on the environment's cache and directory, in place of the stub.
  // The stub would not show what a clear does to the key, and poster_ must not be used from here
  // on.
  ServiceGCtx().setDeviceKeyPoster(
      std::make_unique<Phase2LocalDeviceKeyPoster>(&ServiceGCtx(), env_.cache(), env_.dir()));
  const JBDeviceID device = ServiceGCtx().GetJBDeviceID();
  const auto request = ForUser<client::ClearDeviceKeyCacheRPCRequest>(kServiceUID);
  // The second round is the point: a clear needs a device key in the context, as the shadow test
  // shows with its GetDeviceKey failure, so it would throw if the first round had left the
  // provider empty.
  for (int clear = 0; clear < 2; ++clear) {
    env_.OnPool([&](const std::shared_ptr<Context>& ctx) {
      handler().handleClearDeviceKeyCache(ctx, kPeer, request);
    });
    EXPECT_TRUE(env_.service().GetDeviceKeyProvider()->HasDeviceKey()) << "clear " << clear;
    EXPECT_EQ(ServiceGCtx().GetJBDeviceID(), device) << "clear " << clear;
  }
}

// The shadow of a user that peer 7 signed in: other peers do not reach it,
// and before its EnsureDeviceKey it has neither a key nor a loader nor an
// inbox.
TEST_F(ServiceRpcsTest, AShadowServesOnlyItsPeerAndLacksKeyLoaderAndInboxBeforeEnsureDeviceKey) {
  // Same peer, another uid: this creates a context that belongs to kPeer. No EnsureDeviceKey
  // follows, so the context stays without key, loader and inbox for the whole test.
  handler().handleSetInitUserArgs(ctx_, kPeer, env_.InitArgs(kShadowUID));
  const std::string no_loader = "GlobalContext: user_loader_ is a nullptr";
  const std::string no_inbox = "GlobalContext: sigchain_inbox_ is a nullptr";
  auto debug_request = FromInstance<client::UserLoaderDebugUserRPCRequest>(kShadowUID, "peer-hw");
  // A uid has to be named here. Without one the handler would fail with "no uid from req" and
  // never get as far as the absent user loader that this row is about.
  debug_request.mutable_arg()->set_uid("someone");
  const struct {
    std::string name;
    std::function<void(ServiceHandler::PeerID)> call;
    // Picks the expected exception. A handler that needs the key fails with a ClientException of
    // code 2002; one that needs the loader or the inbox fails with an InternalError of code 1 and
    // extended number 70.
    bool needs_key;  // else: the user loader or the inbox
    std::string message;
  } cases[] = {
      {"LoadUser",
       [&](ServiceHandler::PeerID peer) {
         handler().handleLoadUser(ctx_, peer,
                                  FromInstance<client::LoadUserRPCRequest>(kShadowUID, "peer-hw"));
       },
       false, no_loader},
      {"LoadUserBatch",
       [&](ServiceHandler::PeerID peer) {
         handler().handleLoadUserBatch(
             ctx_, peer, FromInstance<client::LoadUserBatchRPCRequest>(kShadowUID, "peer-hw"));
       },
       false, no_loader},
      {"UserLoaderDebugUser",
       [&](ServiceHandler::PeerID peer) {
         handler().handleUserLoaderDebugUser(ctx_, peer, debug_request);
       },
       false, no_loader},
      {"LoadSigchainInbox",
       [&](ServiceHandler::PeerID peer) {
         handler().handleLoadSigchainInbox(
             ctx_, peer, FromInstance<client::LoadSigchainInboxRPCRequest>(kShadowUID, "peer-hw"));
       },
       false, no_inbox},
      {"RotateDeviceKey",
       [&](ServiceHandler::PeerID peer) {
         handler().handleRotateDeviceKey(ctx_, peer,
                                         ForUser<client::RotateDeviceKeyRPCRequest>(kShadowUID));
       },
       true, kGetDeviceKeyFailure},
      {"ClearDeviceKeyCache",
       [&](ServiceHandler::PeerID peer) {
         handler().handleClearDeviceKeyCache(
             ctx_, peer, ForUser<client::ClearDeviceKeyCacheRPCRequest>(kShadowUID));
       },
       true, kGetDeviceKeyFailure},
      {"ClearDeviceKeyLocal",
       [&](ServiceHandler::PeerID peer) {
         handler().handleClearDeviceKeyLocal(
             ctx_, peer, ForUser<client::ClearDeviceKeyLocalRPCRequest>(kShadowUID));
       },
       true, kGetDeviceKeyFailure},
  };
  constexpr ServiceHandler::PeerID kOtherPeer = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The context is found by peer and uid together. Peer 8 names the same uid as peer 7 yet is
    // told that the user is unknown, and does not get the later error about a key or a loader.
    EXPECT_THROW(c.call(kOtherPeer), UnknownUserError);
    const auto call = [&] { c.call(kPeer); };
    if (c.needs_key) {
      EXPECT_THAT(call, ThrowsInternalError<ClientException>(2002, 0, c.message));
    } else {
      EXPECT_THAT(call, ThrowsInternalError<InternalError>(1, 70, c.message));
    }
  }
  // Kept out of the table because each row there must also fail for kPeer, while EnsureDeviceKey
  // is the call that is meant to equip the peer's own shadow.
  EXPECT_THROW(handler().handleEnsureDeviceKey(
                   ctx_, kOtherPeer, ForUser<client::EnsureDeviceKeyRPCRequest>(kShadowUID)),
               UnknownUserError);
}

// Walks through the handler's checks in their order: first the caller's context, then the uid to
// describe, then the loader. Each step supplies just what the step before lacked.
TEST_F(ServiceRpcsTest, UserLoaderDebugUserLooksTheCallerUpBeforeItWantsAUserToDescribe) {
  EXPECT_THROW(
      handler().handleUserLoaderDebugUser(
          ctx_, kPeer, FromInstance<client::UserLoaderDebugUserRPCRequest>("stranger", "peer-hw")),
      UnknownUserError);

  auto request = FromInstance<client::UserLoaderDebugUserRPCRequest>(kServiceUID, "hw-9");
  EXPECT_THAT([&] { handler().handleUserLoaderDebugUser(ctx_, kPeer, request); },
              ThrowsInternalError<InternalError>(1006, 0, "no uid from req"));
  // Setting the token creates the arg message, yet the error stays the same. The handler has to
  // look for a uid, not merely for an arg.
  request.mutable_arg()->mutable_sigchain_access_token()->set_token("chain token");
  EXPECT_THAT([&] { handler().handleUserLoaderDebugUser(ctx_, kPeer, request); },
              ThrowsInternalError<InternalError>(1006, 0, "no uid from req"));
  // Neither refused request reached the loader, so the single call counted further down is the one
  // that named bob.
  EXPECT_TRUE(loader_->DebugCalls().empty());

  loader_->SetDebugReport("bob loads from seqno 4");
  request.mutable_arg()->set_uid("bob");
  const auto answer = handler().handleUserLoaderDebugUser(ctx_, kPeer, request);
  EXPECT_EQ(answer.debug_text(), "bob loads from seqno 4");
  ASSERT_EQ(loader_->DebugCalls().size(), 1u);
  EXPECT_EQ(loader_->DebugCalls()[0].first, UserID("bob"));
  // The token was set on this same request two steps earlier and is still there; it must reach the
  // loader along with the uid.
  EXPECT_EQ(loader_->DebugCalls()[0].second, "chain token");
}

// The stub hands out its queued users in order, the plain one first and the attested one second.
// The same request is sent both times, so a difference between the answers comes from the loaded
// user alone.
TEST_F(ServiceRpcsTest, LoadUserAnswersTheLoadedUserAndItsAttestationOnlyWhenItHasOne) {
  loader_->QueueUser(UserAt(&ServiceGCtx(), "bob", 4));
  auto attested = std::make_shared<User>(
      &ServiceGCtx(), std::make_unique<user_sigchain::State>(client::UserChainState()));
  raradiver::v1::SignedIDPAttestation attestation;
  attestation.mutable_attestation()->set_token("idp snapshot");
  attested->SetIDPAttestation(attestation);
  loader_->QueueUser(attested);

  auto request = FromInstance<client::LoadUserRPCRequest>(kServiceUID, "hw-9");
  request.mutable_arg()->set_uid("bob");
  const auto plain = handler().handleLoadUser(ctx_, kPeer, request);
  EXPECT_EQ(plain.user().user_id().uid(), "bob");
  EXPECT_EQ(plain.user().chain_state().seqno().seqno(), 4u);
  EXPECT_FALSE(plain.has_signed_attestation());
  ASSERT_EQ(loader_->Loads().size(), 1u);
  EXPECT_EQ(loader_->Loads()[0].ToIPCRequestArg().uid(), "bob");

  const auto with_attestation = handler().handleLoadUser(ctx_, kPeer, request);
  // The attestation travels as serialised bytes inside the response, so it is compared with the
  // serialised form and not field by field.
  EXPECT_EQ(with_attestation.signed_attestation().serialized(), attestation.SerializeAsString());
}

// The answer is a map keyed by uid, each entry holding serialised bytes and a flag that says how
// to parse them: a LoadUserRPCResponse for a result, an RPCError for a failure. One user's failure
// must not cost the other its answer, nor turn the whole call into an exception.
TEST_F(ServiceRpcsTest, LoadUserBatchAnswersEveryUserTheLoaderAnsweredAsAResultOrAnError) {
  auto request = FromInstance<client::LoadUserBatchRPCRequest>(kServiceUID, "hw-9");
  (*request.mutable_args())["bob"].set_uid("bob");
  (*request.mutable_args())["carol"].set_uid("carol");

  testing::StubUserLoader::BatchResult mixed;
  mixed.emplace(UserID("bob"), UserAt(&ServiceGCtx(), "bob", 3));
  mixed.emplace(UserID("carol"), ErrorDesc(1006, "carol is unknown"));
  loader_->QueueBatch(mixed);
  const auto answer = handler().handleLoadUserBatch(ctx_, kPeer, request);
  ASSERT_EQ(answer.resp().size(), 2u);
  const auto& bob = answer.resp().at("bob");
  // The flag has to be set explicitly even for a result. Reading it alone would not show this,
  // since an unset bool reads as false too.
  EXPECT_TRUE(bob.has_is_error());
  EXPECT_FALSE(bob.is_error());
  client::LoadUserRPCResponse bob_answer;
  ASSERT_TRUE(bob_answer.ParseFromString(bob.payload()));
  EXPECT_EQ(bob_answer.user().chain_state().seqno().seqno(), 3u);
  const auto& carol = answer.resp().at("carol");
  EXPECT_TRUE(carol.is_error());
  client::RPCError carol_error;
  ASSERT_TRUE(carol_error.ParseFromString(carol.payload()));
  EXPECT_EQ(carol_error.error_code(), 1006);
  EXPECT_EQ(carol_error.error_msg(), "carol is unknown");
  ASSERT_EQ(loader_->Batches().size(), 1u);
  EXPECT_EQ(loader_->Batches()[0].size(), 2u);

  // With nothing queued every load fails: still an answer, every entry an
  // error.
  const auto all_failed = handler().handleLoadUserBatch(ctx_, kPeer, request);
  ASSERT_EQ(all_failed.resp().size(), 2u);
  for (const auto& entry : all_failed.resp()) {
    SCOPED_TRACE(entry.first);
    EXPECT_TRUE(entry.second.is_error());
  }
}

TEST_F(ServiceRpcsTest, LoadSigchainInboxAnswersTheStoredInboxReadWithTheUsersKey) {
  // The storage moves into the SigchainInbox, so its raw pointer is kept aside to fill the inbox
  // and compare it later. It writes its calls to inbox_calls_.
  auto recording = std::make_unique<testing::RecordingInboxStorage>(&inbox_calls_);
  testing::RecordingInboxStorage* storage = recording.get();
  ServiceGCtx().setSigchainInbox(
      std::make_unique<SigchainInbox>(&ServiceGCtx(), std::move(recording)));
  // One entry makes the stored inbox differ from a default one; two empty messages would both
  // serialise to nothing and compare equal whatever the handler did.
  storage->inbox.add_identity_change_inbox();
  const auto answer = handler().handleLoadSigchainInbox(
      ctx_, kPeer, FromInstance<client::LoadSigchainInboxRPCRequest>(kServiceUID, "hw-9"));
  EXPECT_EQ(answer.inbox().SerializeAsString(), storage->inbox.SerializeAsString());
  const auto reads = inbox_calls_.Calls("InboxStorage::GetInbox");
  ASSERT_EQ(reads.size(), 1u);
  // The recorded argument is the context the storage was called with. Its key is compared because
  // the read has to happen under the user's device key, not under the bare context the test passed
  // in.
  const auto& read_ctx = reads[0].As<std::shared_ptr<Context>>();
  EXPECT_EQ(Serialized(read_ctx->GetDeviceKey()), Serialized(key_));
}

// Through the peer's IPCService.

TEST_F(ServiceRpcsTest, RegistrationServesEveryTypeButEnsureDeviceID) {
  // Ten requests are sent and nine answers expected. Only the type and the sequence number of an
  // answer are compared, so a request that fails, such as the debug request without a uid, counts
  // as served by its error answer.
  Register();
  const std::vector<std::pair<RpcType, std::string>> requests = {
      {RpcType::SetInitUserArgs, env_.InitArgs(kServiceUID).SerializeAsString()},
      {RpcType::EnsureDeviceKey,
       ForUser<client::EnsureDeviceKeyRPCRequest>(kServiceUID).SerializeAsString()},
      {RpcType::EnsureDeviceID,
       ForUser<client::EnsureDeviceKeyRPCRequest>(kServiceUID).SerializeAsString()},
      {RpcType::RotateDeviceKey,
       ForUser<client::RotateDeviceKeyRPCRequest>(kServiceUID).SerializeAsString()},
      {RpcType::ClearDeviceKeyCache,
       ForUser<client::ClearDeviceKeyCacheRPCRequest>(kServiceUID).SerializeAsString()},
      {RpcType::ClearDeviceKeyLocal,
       ForUser<client::ClearDeviceKeyLocalRPCRequest>(kServiceUID).SerializeAsString()},
      {RpcType::LoadUser,
       FromInstance<client::LoadUserRPCRequest>(kServiceUID, "hw-9").SerializeAsString()},
      {RpcType::LoadUserBatch,
       FromInstance<client::LoadUserBatchRPCRequest>(kServiceUID, "hw-9").SerializeAsString()},
      {RpcType::UserLoaderDebugUser,
       FromInstance<client::UserLoaderDebugUserRPCRequest>(kServiceUID, "hw-9")
           .SerializeAsString()},
      {RpcType::LoadSigchainInbox,
       FromInstance<client::LoadSigchainInboxRPCRequest>(kServiceUID, "hw-9").SerializeAsString()},
  };
  // Request i carries sequence number 100 + i.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    client::RPCMessage message;
    message.set_payload(requests[i].second);
    Deliver(requests[i].first, 100 + i, message);
  }
  ASSERT_TRUE(endpoint_.WaitForFrames(9));
  // Ending the pool's tasks before the frames are read means an answer beyond the nine would be
  // among them too. The destructor calls StopPool again, so it must bear a second call.
  env_.StopPool();

  std::map<uint64_t, RpcType> answered;
  for (const auto& frame : endpoint_.Frames()) {
    ASSERT_TRUE(frame.response_to.has_value());
    answered.emplace(*frame.response_to, frame.rpc_type);
  }
  // Built from the request list with the same 100 + i numbering. EnsureDeviceID is third in the
  // list, hence the gap at 102 and the "seqno=102" in the log line checked below.
  std::map<uint64_t, RpcType> expected;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].first != RpcType::EnsureDeviceID) expected.emplace(100 + i, requests[i].first);
  }
  EXPECT_EQ(answered, expected);
  EXPECT_THAT(LoggedMessages(env_.log(), "Service::IPC/S", "handleEndpointMessage"),
              Contains("ignore message because no handler is found for the message type. "
                       "seqno=102 rpc_type=EnsureDeviceID"));
}

// ctx_ is a worker context, so registration has to throw before it installs a handler. The request
// sent afterwards shows this: it is dropped with a log line, which can be read at once because no
// pool task is involved.
TEST_F(ServiceRpcsTest, RegistrationOffTheMainThreadThrowsAndServesNothing) {
  EXPECT_THAT(
      [&] { handler().RegisterServiceRPCs(ctx_, ipc_, kPeer); },
      ThrowsInternalError<InternalError>(
          1, 64,
          MatchesRegex("RegisterServiceRPCs\\([0-9]+\\): must be called from the main thread")));
  Receive(RpcType::LoadSigchainInbox, 1,
          FromInstance<client::LoadSigchainInboxRPCRequest>(kServiceUID, "hw-9"));
  EXPECT_THAT(LoggedMessages(env_.log(), "Service::IPC/S", "handleEndpointMessage"),
              Contains(StartsWith("ignore message because no handler is found")));
}

// Both registrations go to the same IPCService. The peer id in the trace tells whose handler ran:
// 7 means the first one stayed, 8 would mean the second one replaced it.
TEST_F(ServiceRpcsTest, ASecondRegistrationKeepsTheHandlersOfTheFirst) {
  Register(7);
  Register(8);
  Receive(RpcType::LoadSigchainInbox, 1,
          FromInstance<client::LoadSigchainInboxRPCRequest>(kServiceUID, "hw-9"));
  ASSERT_TRUE(endpoint_.WaitForFrames(1));
  env_.StopPool();
  EXPECT_THAT(Logged("handleLoadSigchainInbox"),
              AllOf(Contains("+ uid: " + kServiceUID + " hwid: hw-9 jbiid: 7"),
                    Not(Contains(HasSubstr("jbiid: 8")))));
}

// Holds both threads of the pool until released.
class BlockedPool {
 public:
  // Returns only when both tasks are inside their wait, so from then on nothing pushed to the pool
  // can start. The count of two must equal the pool's thread count: with fewer threads the
  // constructor would wait forever, with more the pool would still have a free one.
  explicit BlockedPool(WorkerThreadPool& pool) {
    for (int i = 0; i < 2; ++i) {
      (void)pool.PushTask(Context::NewWorkerThreadContext(Context::NONE),
                          [this](const std::shared_ptr<Context>&) {
                            std::unique_lock<std::mutex> lock(mutex_);
                            ++blocked_;
                            changed_.notify_all();
                            // Waiting gives the mutex up, which lets the second task and the
                            // constructor in. The same condition variable serves all the waits
                            // here, so each wait tests its own predicate and each change wakes
                            // everyone.
                            changed_.wait(lock, [this] { return released_; });
                            --blocked_;
                            // Notifies with the lock still held. Were it released first, the
                            // destructor could see blocked_ at 0 and destroy the condition
                            // variable while this call was still using it.
                            changed_.notify_all();
                          });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return blocked_ == 2; });
  }
  // Returns once both tasks are done with this object.
  ~BlockedPool() {
    // Covers a test that leaves early on a failed assertion; a second release merely sets the flag
    // again. It has to come before the lock below, because Release takes the same non-recursive
    // mutex.
    Release();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return blocked_ == 0; });
  }

  void Release() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Tasks currently held, guarded by mutex_ like released_. It climbs from 0 to 2 before the
  // constructor returns and must be back at 0 before the object goes, as the tasks use its members
  // through this.
  int blocked_ = 0;
  bool released_ = false;
};

TEST_F(ServiceRpcsTest, TheRequestThreadOnlyQueuesTheWorkAndThePoolAnswers) {
  Register();
  // Must exist before the request is received, otherwise a free pool thread could answer before
  // the checks below look.
  BlockedPool blocked(env_.pool());
  Receive(RpcType::EnsureDeviceKey, 5, ForUser<client::EnsureDeviceKeyRPCRequest>(kServiceUID));
  // Returned with both pool threads busy: the handler has not run yet.
  EXPECT_TRUE(endpoint_.Frames().empty());
  EXPECT_TRUE(Logged("handleEnsureDeviceKey").empty());

  // Frees both threads, which can then take up the request queued behind the blocking tasks.
  blocked.Release();
  ASSERT_TRUE(endpoint_.WaitForFrames(1));
  const auto frame = endpoint_.Frames()[0];
  EXPECT_EQ(frame.rpc_type, RpcType::EnsureDeviceKey);
  EXPECT_EQ(frame.response_to, 5u);
  EXPECT_FALSE(frame.message.is_error());
  client::EnsureDeviceKeyRPCResponse answer;
  ASSERT_TRUE(answer.ParseFromString(frame.message.payload()));
  EXPECT_EQ(answer.device_key(), Serialized(key_));
}

TEST_F(ServiceRpcsTest, AHandlerFailureIsAnsweredWithItsErrorRecord) {
  Register();
  Receive(RpcType::EnsureDeviceKey, 3, ForUser<client::EnsureDeviceKeyRPCRequest>("stranger"));
  ASSERT_TRUE(endpoint_.WaitForFrames(1));
  const auto frame = endpoint_.Frames()[0];
  EXPECT_EQ(frame.response_to, 3u);
  ASSERT_TRUE(frame.message.is_error());
  client::RPCError error;
  ASSERT_TRUE(error.ParseFromString(frame.message.payload()));
  // The record is turned back into an exception and rethrown, so that what the peer would see is
  // checked by type, code and message. The size in the text is 0 because the fixture initialised
  // only the service's own user, which adds no entry to gctxs_.
  EXPECT_THAT(
      [&] { std::rethrow_exception(ipc_exim::RPCErrorToException(error)); },
      ThrowsInternalError<InternalError>(
          1006, 117, "unknown user when fetching global context: stranger gctxs_.size()=0"));
}

// A request that can no longer be queued must still be answered, or the peer would go on waiting.
// It gets an error record with code 3 and the handler body is not entered.
TEST_F(ServiceRpcsTest, AfterThePoolStopsARequestIsAnsweredCancelledWithoutRunning) {
  Register();
  env_.StopPool();
  Receive(RpcType::EnsureDeviceKey, 4, ForUser<client::EnsureDeviceKeyRPCRequest>(kServiceUID));
  ASSERT_TRUE(endpoint_.WaitForFrames(1));
  const auto frame = endpoint_.Frames()[0];
  EXPECT_EQ(frame.response_to, 4u);
  ASSERT_TRUE(frame.message.is_error());
  client::RPCError error;
  ASSERT_TRUE(error.ParseFromString(frame.message.payload()));
  EXPECT_THAT([&] { std::rethrow_exception(ipc_exim::RPCErrorToException(error)); },
              ThrowsInternalError<InternalError>(3, 117, "context canceled"));
  // Its work never ran.
  EXPECT_THAT(LoggedMessages(env_.log(), "Service::IPC/S", "msg_handler<EnsureDeviceKey>"),
              ::testing::IsEmpty());
}

TEST_F(ServiceRpcsTest, TheDeviceKeyAnswersLeaveNoCopyOfTheKeyInFreedMemoryOrTheLog) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  Register();
  // The two ranges cut from this follow the layout DeviceKey::Serialize writes and have to move
  // with it, or the watch would look for bytes that are not the secrets.
  const std::vector<uint8_t> serialized = key_.Serialize();
  // Made before the watch, which would otherwise see their temporary copies
  // go.
  const std::vector<std::vector<uint8_t>> secrets = {
      {serialized.begin() + 40, serialized.begin() + 72},  // the signing seed
      {serialized.end() - 32, serialized.end()},           // the X25519 private key
  };
  {
    // The order within this block matters: the watch starts before the first request, and its hits
    // are counted only after the pool has stopped. The recorded frames still hold the key in their
    // payloads, but they are alive and so do not count as freed.
    const testing_util::FreedMemoryWatch watch(secrets);
    Receive(RpcType::EnsureDeviceKey, 1, ForUser<client::EnsureDeviceKeyRPCRequest>(kServiceUID));
    Receive(RpcType::RotateDeviceKey, 2, ForUser<client::RotateDeviceKeyRPCRequest>(kServiceUID));
    ASSERT_TRUE(endpoint_.WaitForFrames(2));
    // Every task has ended, and with it every copy it made.
    env_.StopPool();
    EXPECT_EQ(watch.Hits(), 0);
  }
  // Makes the zero above mean something: an error answer would not have carried the key, and there
  // would have been no copies to find.
  for (const auto& frame : endpoint_.Frames()) EXPECT_FALSE(frame.message.is_error());
  for (const std::string& secret : testing::DeviceKeySecrets(key_)) {
    testing::ExpectNotLogged(testing::JoinedLines({&env_.log()}), secret);
  }
}

TEST_F(ServiceRpcsTest, TheLoadUserAnswersLeaveNoCopyOfASeedOrEscrowedKeyInFreedMemory) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  Register();
  // The seed and the escrowed key are filled with different bytes, so neither pattern can be found
  // inside the other, and neither looks like ordinary text in the messages.
  const std::string seed(32, '\x5c');
  // Bob is an escrow admin: his state also holds the escrowed device's key.
  const std::string escrowed(66, '\x6d');
  client::UserChainState state;
  state.mutable_user_id()->set_uid("bob");
  (*state.mutable_puk_secrets())[1].set_seed(seed);
  (*state.mutable_escrow_device_keys())[3] = escrowed;
  // Held here as the loader's cache would hold it, so that only the copies
  // the answers make go while the watch looks.
  const auto bob =
      std::make_shared<User>(&ServiceGCtx(), std::make_unique<user_sigchain::State>(state));
  // The stub is given the same shared user for the single load and for the batch, while bob and
  // batch keep it alive past the watch. Its state is therefore not freed while hits are counted.
  loader_->QueueUser(bob);
  testing::StubUserLoader::BatchResult batch;
  batch.emplace(UserID("bob"), bob);
  loader_->QueueBatch(batch);
  auto single = FromInstance<client::LoadUserRPCRequest>(kServiceUID, "hw-9");
  single.mutable_arg()->set_uid("bob");
  auto batched = FromInstance<client::LoadUserBatchRPCRequest>(kServiceUID, "hw-9");
  (*batched.mutable_args())["bob"].set_uid("bob");
  const std::vector<std::vector<uint8_t>> secrets = {{seed.begin(), seed.end()},
                                                     {escrowed.begin(), escrowed.end()}};
  {
    const testing_util::FreedMemoryWatch watch(secrets);
    Receive(RpcType::LoadUser, 1, single);
    Receive(RpcType::LoadUserBatch, 2, batched);
    ASSERT_TRUE(endpoint_.WaitForFrames(2));
    env_.StopPool();
    EXPECT_EQ(watch.Hits(), 0);
  }
  // The seed did go out, to the peer that asked.
  for (const auto& frame : endpoint_.Frames()) {
    ASSERT_FALSE(frame.message.is_error());
    // Protobuf writes a bytes field unchanged, also inside nested serialised messages, so the raw
    // seed can be searched for in the batch answer as well as in the single one.
    EXPECT_THAT(frame.message.payload(), HasSubstr(seed));
  }
}

TEST_F(ServiceRpcsTest, TheAccessTokenOfSetInitUserArgsLeavesNoCopyInFreedMemoryOrTheLog) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  Register();
  const std::string token = testing::ServiceHandlerEnv::kPeerAccessToken;
  const std::vector<std::vector<uint8_t>> secrets = {{token.begin(), token.end()}};
  // Built here and sent with Deliver, not Receive: Receive would serialise the request into a
  // local message that is freed under the watch, and the test's own copy of the token would count
  // as a hit.
  client::RPCMessage message;
  message.set_payload(env_.InitArgs(kShadowUID).SerializeAsString());
  {
    const testing_util::FreedMemoryWatch watch(secrets);
    Deliver(RpcType::SetInitUserArgs, 1, message);
    ASSERT_TRUE(endpoint_.WaitForFrames(1));
    env_.StopPool();
    EXPECT_EQ(watch.Hits(), 0);
  }
  // Shows that the handler accepted the arguments, token included, so the lack of hits does not
  // come from a request that was turned away.
  EXPECT_FALSE(endpoint_.Frames()[0].message.is_error());
  testing::ExpectNotLogged(testing::JoinedLines({&env_.log()}), token);
}

}  // namespace
}  // namespace jexobase
