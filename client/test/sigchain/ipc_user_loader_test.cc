// An instance without its own user state (B) loading users, reports and the
// inbox through the instance that has them (A), over the in-process pipe
// between two bundles: A's user loader as its service installs it (the real
// loader, reloading on failure) against the fake key server, its local
// inbox, and B's loader and inbox storage over IPC.

#include "sigchain/ipc_user_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "api/manifest_version_obsolescence.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "sigchain/ipc_sigchain_inbox_storage.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/reloading_user_loader.h"
#include "sigchain/user.h"
#include "sigchain/user_state_fixture.h"
#include "support/fake_chain_storage.h"
#include "support/forged_puk.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/ipc_pipe.h"
#include "support/key_server_test_env.h"
#include "support/logged_messages.h"
#include "support/stub_user_loader.h"
#include "support/test_user_context.h"
#include "support/testable_user_loader.h"
#include "support/user_state_service_handler.h"

namespace jexobase {
namespace {

using jxmail::ManifestVersionObsolescence;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IpcPipe;
using ::testing::IsEmpty;
using testing::KeyServerTestEnv;
using ::testing::Not;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

using Results = std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>;

const std::string kOwn = KeyServerTestEnv::kUID;
const std::string kHardwareB = "hw-b";

// A loader of fixed states: what an answering loader returns for users the
// test wrote by hand; any other user fails as the stub's do.
class StateUserLoader : public testing::StubUserLoader {
 public:
  explicit StateUserLoader(GlobalContext* gctx) : gctx_(gctx) {}
  std::map<std::string, client::UserChainState> states;

  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                       const LoadUserArg& arg) override {
    const auto found = states.find(arg.GetUID());
    if (found == states.end()) return StubUserLoader::LoadUser(ctx, arg);
    return std::make_shared<User>(gctx_, std::make_unique<user_sigchain::State>(found->second));
  }

 private:
  GlobalContext* gctx_;
};

// A's context with its database open and its device named, as the inbox
// needs it from its construction on.
GlobalContext* WithDatabase(KeyServerTestEnv& env) {
  env.gctx().setDB(nullptr, ":memory:");
  env.gctx().setJBDeviceID(JBDeviceID(std::string(16, 'a')));
  return &env.gctx();
}

class IPCUserLoaderTest : public ::testing::Test {
 protected:
  IPCUserLoaderTest() {
    b_.gctx.setHardwareID(kHardwareB);
    handler_.ServeOn(pipe_, IpcPipe::kA);
    states_handler_.ServeOn(states_pipe_, IpcPipe::kA);
  }

  // One link of `uid` at the key server.
  void Serve(const std::string& uid) {
    testing::UserChainForger forger(uid);
    store_.PutChain(
        ChainType::USER, uid,
        {forger.Append(forger.Root(testing::MakeForgeDevice(0x41), testing::ForgePerUserKey(1)))});
  }

  // Runs B's call on a worker of its own while the hosts carry the frames.
  template <typename Call>
  static auto Through(IpcPipe& pipe, Call call) {
    auto done = std::async(std::launch::async, std::move(call));
    const bool finished = pipe.PumpUntil(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(finished);
    return done.get();
  }
  template <typename Call>
  auto Through(Call call) {
    return Through(pipe_, std::move(call));
  }

  std::shared_ptr<Context> BMain() const {
    return Context::NewMainThreadContext(Context::JB_SERVICE);
  }

  // Instance A: the signed-in user's loader and inbox.
  KeyServerTestEnv a_;
  testing::FakeChainStorage& store_ = a_.server().StoreChains();
  LocalSigchainInbox a_inbox_{WithDatabase(a_)};
  ReloadingUserLoader a_loader_{&a_.gctx(),
                                std::make_unique<testing::TestableUserLoader>(&a_.gctx())};
  testing::UserStateServiceHandler handler_{a_loader_, a_inbox_, [this] { return a_.WorkerCtx(); }};

  // Instance B, the same user on another instance.
  testing::TestUserContext b_{kOwn};
  IpcPipe pipe_;
  IPCUserLoader b_loader_{&b_.gctx, &pipe_.b()};
  IPCSigchainInboxStorage b_inbox_{&b_.gctx, &pipe_.b()};

  // A serving hand-written states instead, through a pipe of its own.
  StateUserLoader a_states_{&a_.gctx()};
  testing::UserStateServiceHandler states_handler_{a_states_, a_inbox_};
  IpcPipe states_pipe_;
  IPCUserLoader b_states_loader_{&b_.gctx, &states_pipe_.b()};
};

TEST_F(IPCUserLoaderTest, LoadsAUserThatThePeerVerified) {
  Serve("bob");
  const LoadUserArg arg = LoadUserArg(UserID("bob")).SetRequireRecent().SetNeedKeyGeneration(1);
  const std::shared_ptr<const User> bob = Through([&] { return b_loader_.LoadUser(b_.ctx, arg); });
  EXPECT_EQ(bob->GetUserID(), "bob");
  EXPECT_EQ(bob->GetSeqno(), 1u);
  EXPECT_FALSE(bob->Self());
  // The very chain A verified: A answers the same user from its cache.
  const auto at_a = a_loader_.LoadUser(a_.WorkerCtx(), LoadUserArg(UserID("bob")));
  EXPECT_EQ(bob->TailLinkHash().hash(), at_a->TailLinkHash().hash());
  EXPECT_EQ(bob->GetAllDevices().size(), 1u);
  EXPECT_EQ(a_.server().Fetches().size(), 1u);

  // B named itself and passed the request unchanged.
  const auto request = handler_.requests.Last("LoadUser");
  ASSERT_TRUE(request.has_value());
  EXPECT_THAT(request->ids, ElementsAre(kOwn, kHardwareB));
  EXPECT_EQ(request->As<client::LoadUserRPCRequest>().arg().SerializeAsString(),
            arg.ToIPCRequestArg().SerializeAsString());
  EXPECT_THAT(testing::LoggedMessages(b_.logger, "IPCUserLoader", "LoadUser"),
              ElementsAre("+ uid: bob", StartsWith("- uid: bob")));
}

TEST_F(IPCUserLoaderTest, ABatchOfThreeKeepsTheFailureToItsUser) {
  Serve("bob");
  Serve("carol");
  Serve("dave");
  store_.SetUserError("dave", testing::FetchError{26, "dave is gone"});
  std::unordered_map<UserID, LoadUserArg> args;
  for (const char* uid : {"bob", "carol", "dave"})
    args.emplace(UserID(uid), LoadUserArg(UserID(uid)));

  const Results results = Through([&] { return b_loader_.LoadUserBatch(b_.ctx, args); });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results.at(UserID("bob")).get_result()->GetUserID(), "bob");
  EXPECT_EQ(results.at(UserID("carol")).get_result()->GetSeqno(), 1u);
  const ErrorDesc& dave = results.at(UserID("dave")).get_error();
  EXPECT_THAT(dave.get_error_msg(), StartsWith("internal error during LoadUser: "));
  EXPECT_THAT(dave.get_error_msg(), HasSubstr("dave is gone"));

  // One request for the three, every entry carrying its error flag.
  ASSERT_EQ(handler_.requests.Count("LoadUserBatch"), 1u);
  EXPECT_EQ(
      handler_.requests.Last("LoadUserBatch")->As<client::LoadUserBatchRPCRequest>().args_size(),
      3);
  EXPECT_THAT(testing::LoggedMessages(b_.logger, "IPCUserLoader", "LoadUserBatch"),
              ElementsAre("+ args: 3", StartsWith("- args: 3")));

  // An empty batch is still asked, and answered with nothing.
  EXPECT_THAT(Through([&] { return b_loader_.LoadUserBatch(b_.ctx, {}); }), IsEmpty());
  EXPECT_EQ(handler_.requests.Count("LoadUserBatch"), 2u);
}

TEST_F(IPCUserLoaderTest, AFailedLoadReachesTheCallerWithItsClass) {
  // Nobody is served: the key server refuses, A's loader fails, and B sees
  // the same error: its class, code, message and (a signature-chain server
  // error keeps its class's own) extended code.
  const auto failure = [](const std::function<void()>& load) -> std::exception_ptr {
    try {
      load();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  const LoadUserArg nobody(UserID("nobody"));
  const std::exception_ptr at_a = failure([&] { a_loader_.LoadUser(a_.WorkerCtx(), nobody); });
  const std::exception_ptr at_b =
      failure([&] { Through([&] { return b_loader_.LoadUser(b_.ctx, nobody); }); });
  ASSERT_TRUE(at_a && at_b);
  try {
    std::rethrow_exception(at_a);
  } catch (const InternalError& a) {
    const auto same_class_as_a = [&](const InternalError& b) {
      EXPECT_EQ(typeid(b), typeid(a));
      EXPECT_EQ(b.get_error_code(), a.get_error_code());
      EXPECT_EQ(b.get_error_msg(), a.get_error_msg());
      EXPECT_EQ(b.get_ext_code(), a.get_ext_code());
    };
    try {
      std::rethrow_exception(at_b);
    } catch (const InternalError& b) {
      same_class_as_a(b);
    }
  }
}

TEST_F(IPCUserLoaderTest, TheReportIsThePeersReport) {
  Serve("bob");
  raradiver::v1::SigchainToken token;
  token.set_token("meeting-token");
  const std::string report =
      Through([&] { return b_loader_.DebugUser(b_.ctx, UserID("bob"), token); });
  EXPECT_THAT(report, StartsWith("uid: bob\nuser chain: \n  seqno:1 type:USER_ROOT (kid: "));
  EXPECT_EQ(report, a_loader_.DebugUser(a_.WorkerCtx(), UserID("bob"), token));
  // Both reports were fetched under the token B passed on.
  const auto fetches = a_.server().Fetches();
  ASSERT_EQ(fetches.size(), 2u);
  for (const auto& fetch : fetches) {
    ASSERT_TRUE(fetch.users.at(0).token.has_value());
    EXPECT_EQ(fetch.users.at(0).token->token(), "meeting-token");
  }

  const auto request = handler_.requests.Last("UserLoaderDebugUser");
  ASSERT_TRUE(request.has_value());
  const auto& sent = request->As<client::UserLoaderDebugUserRPCRequest>();
  EXPECT_EQ(sent.arg().uid(), "bob");
  EXPECT_EQ(sent.arg().sigchain_access_token().token(), "meeting-token");
  EXPECT_THAT(request->ids, ElementsAre(kOwn, kHardwareB));
  EXPECT_THAT(testing::LoggedMessages(b_.logger, "IPCUserLoader", "DebugUser"),
              ElementsAre("+ bob", StartsWith("- bob")));
}

TEST_F(IPCUserLoaderTest, TheOwnUsersAccountDecidesTheManifestVerdictAndItsSeedsAreNotLogged) {
  client::UserChainState own = testing::UserChain({{1, std::string(16, 'a'), 1}});
  const testing::ForgedPuk puk = testing::ForgePuk(0x77);
  testing::AddPuk(own, puk, 1);
  testing::AddLinkHashes(own, 1);
  own.mutable_other_chains()->mutable_account_chain()->set_settings(23);
  a_states_.states[kOwn] = own;
  const auto load = [&] {
    return Through(states_pipe_,
                   [&] { return b_states_loader_.LoadUser(b_.ctx, LoadUserArg(UserID(kOwn))); });
  };
  b_.gctx.SetManifestVersionObsolescence(ManifestVersionObsolescence::OKAY);
  const std::shared_ptr<const User> user = load();
  EXPECT_TRUE(user->Self());
  EXPECT_EQ(b_.gctx.GetManifestVersionObsolescence(), ManifestVersionObsolescence::OBSOLETE);
  ASSERT_TRUE(user->GetPUKWithSeed(1).has_value());

  a_states_.states[kOwn].mutable_other_chains()->mutable_account_chain()->set_settings(22);
  load();
  EXPECT_EQ(b_.gctx.GetManifestVersionObsolescence(), ManifestVersionObsolescence::OKAY);

  // The opened seed stays in the user: no line of either instance shows it.
  for (const testing::RecordingLogger* logger :
       {&a_.log(), &b_.logger, &states_pipe_.logger(IpcPipe::kA),
        &states_pipe_.logger(IpcPipe::kB)}) {
    for (const auto& entry : logger->entries()) {
      EXPECT_THAT(entry.line, Not(HasSubstr(puk.seed)));
      EXPECT_THAT(entry.line, Not(HasSubstr(hexEncodeUnchecked(puk.seed))));
    }
  }
}

TEST_F(IPCUserLoaderTest, TheInboxIsThePeersInboxOfTheMoment) {
  EXPECT_FALSE(Through([&] { return b_inbox_.GetInbox(b_.ctx); }).has_escrow_inbox());
  client::EscrowInboxState escrow;
  escrow.mutable_seqno()->set_seqno(5);
  escrow.mutable_designated_escrow_admin()->set_id("admin");
  a_inbox_.ObserveEscrowAdmin(a_.WorkerCtx(), escrow);

  const client::SigchainInbox inbox = Through([&] { return b_inbox_.GetInbox(b_.ctx); });
  EXPECT_EQ(inbox.SerializeAsString(), a_inbox_.GetInbox(a_.WorkerCtx()).SerializeAsString());
  EXPECT_EQ(inbox.escrow_inbox().designated_escrow_admin().id(), "admin");
  ASSERT_EQ(handler_.requests.Count("LoadSigchainInbox"), 2u);
  EXPECT_THAT(handler_.requests.Last("LoadSigchainInbox")->ids, ElementsAre(kOwn, kHardwareB));
}

TEST_F(IPCUserLoaderTest, MainThreadCallsFailUnsent) {
  const std::shared_ptr<Context> main = BMain();
  const auto refused = [](const std::string& op) {
    return ThrowsInternalError<InternalError>(
        1, 65,
        ::testing::AllOf(StartsWith(op + "("),
                         ::testing::EndsWith("): must be called from a worker thread")));
  };
  EXPECT_THAT([&] { b_loader_.LoadUser(main, LoadUserArg(UserID("bob"))); }, refused("LoadUser"));
  EXPECT_THAT([&] { b_loader_.LoadUserBatch(main, {}); }, refused("LoadUserBatch"));
  EXPECT_THAT([&] { b_loader_.DebugUser(main, UserID("bob"), {}); }, refused("DebugUser"));
  EXPECT_THAT([&] { b_inbox_.GetInbox(main); }, refused("GetInbox"));
  pipe_.Heartbeat();
  EXPECT_THAT(pipe_.CarriedTo(IpcPipe::kA), IsEmpty());
}

TEST_F(IPCUserLoaderTest, APeerThatNeverAnswersFailsTheCallOnceTenSecondsPass) {
  pipe_.Silence(IpcPipe::kA);
  auto call = std::async(std::launch::async,
                         [&] { return b_loader_.LoadUser(b_.ctx, LoadUserArg(UserID("bob"))); });
  ASSERT_TRUE(pipe_.PumpUntil([&] { return pipe_.CarriedTo(IpcPipe::kA).size() == 1; }));
  pipe_.AdvanceAndHeartbeat(std::chrono::seconds(9));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  pipe_.AdvanceAndHeartbeat(std::chrono::seconds(1));
  EXPECT_THAT([&] { call.get(); }, ThrowsInternalError<InternalError>(
                                       1, 117, "timeout waiting for a response from IPC"));
}

TEST_F(IPCUserLoaderTest, TheInboxRefusesEveryChangeUnsent) {
  const auto ctx = b_.ctx;
  const struct {
    std::string op;
    int ext_code;
    std::function<void()> call;
  } cases[] = {
      {"ObserveLinks", 124, [&] { b_inbox_.ObserveLinks(ctx, [](const LinkVisitor&) {}); }},
      {"ObserveEscrowAdmin", 124, [&] { b_inbox_.ObserveEscrowAdmin(ctx, std::nullopt); }},
      {"FlushNotifications", 124,
       [&] {
         b_inbox_.FlushNotifications(
             ctx, User(&b_.gctx, std::make_unique<user_sigchain::State>(client::UserChainState())));
       }},
      {"Dismiss", 124, [&] { b_inbox_.Dismiss(ctx, 7); }},
      {"RegisterHandler", 0, [&] { b_inbox_.RegisterHandler(ctx, nullptr); }},
      {"DeregisterHandler", 0, [&] { b_inbox_.DeregisterHandler(BMain(), nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_THAT(c.call,
                ThrowsInternalError<InternalError>(1, c.ext_code, c.op + " should not be called"));
  }
  b_inbox_.Shutdown(ctx);
  b_inbox_.Shutdown(ctx);
  b_loader_.Shutdown(ctx);
  b_loader_.Shutdown(ctx);
  pipe_.Heartbeat();
  EXPECT_THAT(pipe_.CarriedTo(IpcPipe::kA), IsEmpty());

  const RetrySettings& settings = b_loader_.GetRetrySettings();
  EXPECT_EQ(settings.max_attempts, 5u);
  EXPECT_EQ(settings.base_delay_ms, 50u);
  EXPECT_EQ(settings.max_jitter_ms, 50u);
}

}  // namespace
}  // namespace jexobase
