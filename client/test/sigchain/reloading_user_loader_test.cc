// The loader that gives a failed load one more try from scratch, over a stub
// of the loader it wraps.

#include "sigchain/reloading_user_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/http_response_exception.h"
#include "core/invalid_load_user_arg_exception.h"
#include "core/sigchain_server_error.h"
#include "raradiver/v1/events.pb.h"
#include "sigchain/user.h"
#include "sigchain/user_state_fixture.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/posted_events.h"
#include "support/proto_user_id.h"
#include "support/stub_user_loader.h"
#include "support/test_user_context.h"
#include "util/user_has_no_sigchain.h"

namespace jexobase {
namespace {

using testing::AddPuk;
using ::testing::ElementsAre;
using testing::ForgePuk;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::StubUserLoader;
using testing::Uid;
using testing::UserChain;
using testing_util::ThrowsInternalError;
using BatchResult = ReloadingUserLoader::BatchResult;
using BatchRequest = StubUserLoader::BatchRequest;

// The test context and the chain built in Alice() share this device ID, so the key check finds the
// current device on the signed-in user's own chain.
const std::string kDevice = "device-a-0000001";
const UserID kAlice("alice");
const UserID kBob("bob");
const UserID kCarol("carol");
const UserID kDave("dave");

// Each test queues the outcomes a stub loader is to give, calls the real wrapper around it, then
// compares what came back with the requests the stub recorded, the wrapper's log lines and the
// posted events. The stub hands its outcomes out in the order they were queued, so an expected
// retry needs a second outcome queued behind the first.
class ReloadingUserLoaderTest : public ::testing::Test {
 protected:
  ReloadingUserLoaderTest() {
    user_.gctx.setJBDeviceID(JBDeviceID(kDevice));
    auto inner = std::make_unique<StubUserLoader>(RetrySettings{3, 4, 5});
    // The raw pointer is taken before the move, because the wrapper owns the stub afterwards. It
    // stays usable only as long as loader_ lives.
    inner_ = inner.get();
    loader_ = std::make_unique<ReloadingUserLoader>(&user_.gctx, std::move(inner));
  }

  // Only tests that look at events call this, and it has to come before DrainTelemetry(), which
  // dereferences posted_ without checking it.
  void InstallTelemetry() { posted_.emplace(user_); }

  // Waits for the events queued so far to be posted.
  std::vector<raradiver::v1::UnexpectedErrorEvent> DrainTelemetry() {
    std::vector<raradiver::v1::UnexpectedErrorEvent> events;
    // A posted request of another kind would still be counted here, as an event with default
    // fields, so the size checks on the result cover everything posted.
    for (const raradiver::v1::PostEventRequest& request : posted_->Drain()) {
      events.push_back(request.unexpected_error_event());
    }
    return events;
  }

  // The signed-in user with one device, this one, and one per-user key of
  // which this device may or may not hold the seed.
  std::shared_ptr<const User> Alice(bool with_seed) {
    client::UserChainState message = UserChain({{1, kDevice, 1}});
    // With with_seed false this is the state that fails the key check, with "missing PUK gen=1"
    // and code 2. With true the same chain passes.
    AddPuk(message, ForgePuk(1), 1, with_seed);
    return std::make_shared<User>(&user_.gctx, std::make_unique<user_sigchain::State>(message));
  }

  // A user without a chain: a key check would fail on it.
  std::shared_ptr<const User> Other(const UserID& uid) {
    return std::make_shared<User>(&user_.gctx,
                                  std::make_unique<user_sigchain::State>(Uid(uid), false));
  }

  // The wrapper's lines in `function`, each as its level letter and message.
  std::vector<std::string> Logged(const std::string& function) const {
    return testing::LoggedLevelsAndMessages(user_.logger, "ReloadingUserLoader", function);
  }

  // One flag for each single load the stub received, in order. A retried request shows up as false
  // followed by true.
  std::vector<bool> FromScratchOfLoads() const {
    std::vector<bool> flags;
    for (const LoadUserArg& arg : inner_->Loads()) flags.push_back(arg.FromScratch());
    return flags;
  }

  // The name matches kAlice, which makes her the own user in these tests. It is declared first and
  // so destroyed last, after the loader and the event recorder that were built on it.
  testing::TestUserContext user_{"alice"};
  std::optional<testing::PostedEvents> posted_;
  StubUserLoader* inner_ = nullptr;
  std::unique_ptr<ReloadingUserLoader> loader_;
};

// The first load throws code 7 and the second returns bob. The caller sees only bob, and the
// failure shows only in the log and in the stub's record of two loads.
TEST_F(ReloadingUserLoaderTest, AnInternalErrorIsLoadedOnceMoreFromScratch) {
  const std::shared_ptr<const User> bob = Other(kBob);
  inner_->QueueFailure(std::make_exception_ptr(ClientException(7, "stale chain", EXT_CODE_NONE)));
  inner_->QueueUser(bob);

  const LoadUserArg request = LoadUserArg(kBob).SetNeedEmail(true);
  EXPECT_EQ(loader_->LoadUser(user_.ctx, request), bob);

  EXPECT_THAT(FromScratchOfLoads(), ElementsAre(false, true));
  // The second recorded load is the retry. It must carry the user ID and the e-mail flag of the
  // request, with only the from-scratch flag changed, and that on a copy.
  const LoadUserArg retried = inner_->Loads()[1];
  EXPECT_EQ(retried.GetUID(), kBob);
  EXPECT_TRUE(retried.NeedEmail()) << "the retry is the same request";
  EXPECT_FALSE(request.FromScratch()) << "the caller's request is left as it was";
  // The order matters: the failure is logged first, with its message and code, and the reload is
  // announced after it.
  EXPECT_THAT(Logged("LoadUser"),
              ElementsAre("I InternalError thrown on call to LoadUser with message: "
                          "stale chain and error code: 7",
                          "D Reloading the user from scratch..."));
}

// Both outcomes are failures of different types, so the type that arrives tells which load it came
// from. The caller gets the retry's, and the count of two shows that there is no third attempt.
TEST_F(ReloadingUserLoaderTest, TheRetryIsFinalItsFailureReachesTheCaller) {
  inner_->QueueFailure(std::make_exception_ptr(ClientException(7, "first", EXT_CODE_NONE)));
  inner_->QueueFailure(std::make_exception_ptr(UserHasNoSigchain(kBob)));
  EXPECT_THROW(loader_->LoadUser(user_.ctx, LoadUserArg(kBob)), UserHasNoSigchain);
  EXPECT_THAT(inner_->Loads(), SizeIs(2));
}

TEST_F(ReloadingUserLoaderTest, ARequestThatForbidsARetryFailsAtOnce) {
  for (const LoadUserArg& request :
       {LoadUserArg(kBob).SetNoNetwork(true), LoadUserArg(kBob).SetFromScratch(true)}) {
    SCOPED_TRACE(request.to_string());
    // Both rounds log to the fixture's one logger, so the lines already there are counted first
    // and skipped in the comparison below.
    const size_t logged_before = Logged("LoadUser").size();
    // A stub and loader of its own for each round let the load count start from zero, so exactly
    // one load is expected each time.
    auto inner = std::make_unique<StubUserLoader>();
    inner->QueueFailure(std::make_exception_ptr(ClientException(7, "stale chain", EXT_CODE_NONE)));
    StubUserLoader* stub = inner.get();
    ReloadingUserLoader loader(&user_.gctx, std::move(inner));

    EXPECT_THAT([&] { loader.LoadUser(user_.ctx, request); },
                ThrowsInternalError<ClientException>(7, 0, "stale chain"));
    EXPECT_THAT(stub->Loads(), SizeIs(1));
    const std::vector<std::string> lines = Logged("LoadUser");
    // The failure is still logged when no retry may follow. What is missing is the "Reloading"
    // line.
    EXPECT_THAT(
        std::vector(lines.begin() + static_cast<std::ptrdiff_t>(logged_before), lines.end()),
        ElementsAre("I InternalError thrown on call to LoadUser with message: "
                    "stale chain and error code: 7"));
  }
}

TEST_F(ReloadingUserLoaderTest, FailuresThatARetryCannotMendPassUnlogged) {
  const std::vector<std::exception_ptr> failures = {
      std::make_exception_ptr(HTTPResponseException(500, RaradiverErrorCode(5), "busy")),
      std::make_exception_ptr(UserHasNoSigchain(kBob)),
      std::make_exception_ptr(InvalidLoadUserArgException("no uid")),
      std::make_exception_ptr(std::runtime_error("not an internal error")),
  };
  for (const std::exception_ptr& failure : failures) {
    inner_->QueueFailure(failure);
    // A plain try block is used instead of a throw matcher because the test compares the exception
    // object itself. A wrapper that caught the failure and threw a new, equal one would not pass.
    try {
      loader_->LoadUser(user_.ctx, LoadUserArg(kBob));
      ADD_FAILURE() << "the load returned";
    } catch (...) {
      EXPECT_EQ(std::current_exception(), failure) << "the same exception object";
    }
  }
  // Four failures give four loads. A retry would have raised the count.
  EXPECT_THAT(inner_->Loads(), SizeIs(failures.size())) << "none retried";
  EXPECT_THAT(Logged("LoadUser"), IsEmpty());
}

TEST_F(ReloadingUserLoaderTest, OnlyTheOwnUserOnADeviceIsCheckedForKeys) {
  InstallTelemetry();
  // Neither would pass the check.
  const std::shared_ptr<const User> bob = Other(kBob);
  // Bob's state has no chain, so getting him back after one load shows that another user's keys
  // are not looked at.
  inner_->QueueUser(bob);
  EXPECT_EQ(loader_->LoadUser(user_.ctx, LoadUserArg(kBob)), bob);

  const std::shared_ptr<const User> alice = Alice(false);
  // The device ID is changed before the load. Under the fixture's ID this Alice, who lacks her
  // seed, would be reported and loaded again, as in the next test.
  user_.gctx.setJBDeviceID(JBDeviceID(""));
  inner_->QueueUser(alice);
  EXPECT_EQ(loader_->LoadUser(user_.ctx, LoadUserArg(kAlice)), alice);

  // A null answer is passed on.
  inner_->QueueUser(nullptr);
  EXPECT_EQ(loader_->LoadUser(user_.ctx, LoadUserArg(kAlice)), nullptr);

  // Three requests made three loads, so none of the answers, the null one included, led to a
  // retry, a log line or an event.
  EXPECT_THAT(inner_->Loads(), SizeIs(3));
  EXPECT_THAT(Logged("LoadUser"), IsEmpty());
  EXPECT_THAT(DrainTelemetry(), IsEmpty());
}

TEST_F(ReloadingUserLoaderTest, AnOwnUserLackingASeedIsReportedAndLoadedFromScratch) {
  InstallTelemetry();
  // The own user who holds the seed comes first, to show that the check passes her with a single
  // load and no event.
  const std::shared_ptr<const User> holding = Alice(true);
  inner_->QueueUser(holding);
  EXPECT_EQ(loader_->LoadUser(user_.ctx, LoadUserArg(kAlice)), holding);

  // The retry returns the same state: it is not checked again.
  const std::shared_ptr<const User> lacking = Alice(false);
  inner_->QueueUser(lacking);
  inner_->QueueUser(lacking);
  EXPECT_EQ(loader_->LoadUser(user_.ctx, LoadUserArg(kAlice)), lacking);

  // The first flag belongs to the user holding the seed, the second to the load that failed the
  // check, and the third to its retry.
  EXPECT_THAT(FromScratchOfLoads(), ElementsAre(false, false, true));
  // A failed key check takes the same path as an error thrown by the wrapped loader: the same two
  // lines, here with the check's message and code 2.
  EXPECT_THAT(Logged("LoadUser"),
              ElementsAre("I InternalError thrown on call to LoadUser with message: "
                          "GetAccessiblePUKs: missing PUK gen=1, expected it to be accessible "
                          "and error code: 2",
                          "D Reloading the user from scratch..."));
  const std::vector<raradiver::v1::UnexpectedErrorEvent> events = DrainTelemetry();
  // The stub returned the lacking user twice but there is one event, so the retry's answer was not
  // checked.
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].type(), raradiver::v1::UE_PUK_MISSING);
  EXPECT_EQ(events[0].associated_uid().id(), "");
  EXPECT_EQ(events[0].exception().code(), 2);
}

// The check fails after a load that itself succeeded. As the request forbids the network there is
// no retry, and the check's exception reaches the caller, but the event is still posted.
TEST_F(ReloadingUserLoaderTest, AnOwnUserLackingASeedWithoutNetworkFailsTheLoad) {
  InstallTelemetry();
  inner_->QueueUser(Alice(false));
  EXPECT_THAT([&] { loader_->LoadUser(user_.ctx, LoadUserArg(kAlice).SetNoNetwork(true)); },
              ThrowsInternalError<ClientException>(
                  2, 123, "GetAccessiblePUKs: missing PUK gen=1, expected it to be accessible"));
  EXPECT_THAT(inner_->Loads(), SizeIs(1));
  EXPECT_THAT(DrainTelemetry(), SizeIs(1));
}

TEST_F(ReloadingUserLoaderTest, InABatchOnlyTheRetryableFailureIsLoadedAgain) {
  const std::shared_ptr<const User> bob = Other(kBob);
  const std::shared_ptr<const User> carol = Other(kCarol);
  const ErrorDesc busy = HTTPResponseException(503, RaradiverErrorCode(5), "busy").ToErrorDesc();
  // One entry of each kind: a user, an error worth a retry and an HTTP error that is not. Only
  // Carol's may appear in the second batch.
  inner_->QueueBatch(
      {{kBob, bob},
       {kCarol, SigchainServerError(RaradiverErrorCode(2), "bad link").ToErrorDesc()},
       {kDave, busy}});
  inner_->QueueBatch({{kCarol, carol}});

  const BatchRequest request = {{kBob, LoadUserArg(kBob)},
                                {kCarol, LoadUserArg(kCarol).SetNeedAccount(true)},
                                {kDave, LoadUserArg(kDave)}};
  const BatchResult result = loader_->LoadUserBatch(user_.ctx, request);

  ASSERT_THAT(result, SizeIs(3));
  EXPECT_EQ(result.at(kBob).get_result(), bob);
  EXPECT_EQ(result.at(kCarol).get_result(), carol);
  // Dave's entry keeps the exception info it came with, and merging in Carol's retry must not
  // disturb it or Bob's user.
  EXPECT_EQ(result.at(kDave).get_error().get_exception_info(), busy.get_exception_info());
  const std::vector<BatchRequest> batches = inner_->Batches();
  ASSERT_THAT(batches, SizeIs(2));
  ASSERT_THAT(batches[1], SizeIs(1));
  // The retried entry keeps Carol's account flag and gains the from-scratch flag, while the first
  // batch's request for her stays as it was.
  const LoadUserArg& retried = batches[1].at(kCarol);
  EXPECT_TRUE(retried.FromScratch());
  EXPECT_TRUE(retried.NeedAccount());
  EXPECT_FALSE(batches[0].at(kCarol).FromScratch());
  // Unlike a single load, a batch logs no line for the error that caused the retry, only the one
  // announcing it.
  EXPECT_THAT(Logged("LoadUserBatch"), ElementsAre("D Reloading specified users from scratch..."));
}

TEST_F(ReloadingUserLoaderTest, BatchErrorsThatAreNotRetried) {
  // The same kind of error was retried in the test above, so in the last two cases it is the
  // request's flags alone that prevent a second load.
  const ErrorDesc server = SigchainServerError(RaradiverErrorCode(2), "bad link").ToErrorDesc();
  struct Case {
    std::string name;
    ErrorDesc error;
    LoadUserArg request;
  };
  // The first four cases vary the error under a plain request, and the last two vary the request
  // under a retryable error.
  const std::vector<Case> cases = {
      {"without exception info", ErrorDesc(4, "plain", nullptr), LoadUserArg(kBob)},
      {"type 1", HTTPResponseException(500, RaradiverErrorCode(5), "x").ToErrorDesc(),
       LoadUserArg(kBob)},
      {"type 10", UserHasNoSigchain(kBob).ToErrorDesc(), LoadUserArg(kBob)},
      {"type 11", InvalidLoadUserArgException("no").ToErrorDesc(), LoadUserArg(kBob)},
      {"no network", server, LoadUserArg(kBob).SetNoNetwork(true)},
      {"from scratch", server, LoadUserArg(kBob).SetFromScratch(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inner_->QueueBatch({{kBob, c.error}});
    const BatchResult result = loader_->LoadUserBatch(user_.ctx, {{kBob, c.request}});
    ASSERT_THAT(result, SizeIs(1));
    EXPECT_EQ(result.at(kBob).get_error().get_error_msg(), c.error.get_error_msg());
    EXPECT_EQ(result.at(kBob).get_error().get_exception_info(), c.error.get_exception_info());
  }
  // Each case queues one batch and may use only that one, so six cases make six batches.
  EXPECT_THAT(inner_->Batches(), SizeIs(cases.size())) << "no second load";
  // A single load logs its failure even when the request forbids a retry. A batch logs nothing in
  // the same situation.
  EXPECT_THAT(Logged("LoadUserBatch"), IsEmpty());
}

TEST_F(ReloadingUserLoaderTest, AnEntryForAnIdNotRequestedPassesUnchanged) {
  InstallTelemetry();
  const ErrorDesc server = SigchainServerError(RaradiverErrorCode(2), "bad link").ToErrorDesc();
  const std::shared_ptr<const User> lacking = Alice(false);
  // The stub answers for Carol and Alice although only Bob was asked for. Had they been requested,
  // Carol's error would be retried and Alice would fail the key check, but there is no request of
  // theirs to repeat.
  inner_->QueueBatch({{kBob, Other(kBob)}, {kCarol, server}, {kAlice, lacking}});

  const BatchResult result = loader_->LoadUserBatch(user_.ctx, {{kBob, LoadUserArg(kBob)}});

  ASSERT_THAT(result, SizeIs(3));
  EXPECT_EQ(result.at(kCarol).get_error().get_exception_info(), server.get_exception_info());
  EXPECT_EQ(result.at(kAlice).get_result(), lacking) << "not checked either";
  EXPECT_THAT(inner_->Batches(), SizeIs(1));
  EXPECT_THAT(DrainTelemetry(), IsEmpty());
}

TEST_F(ReloadingUserLoaderTest, AnOwnUserLackingASeedInABatch) {
  InstallTelemetry();
  // In a batch the check's message gets a prefix naming the operation, which the single load does
  // not add. The entry's error and the log line both carry the prefixed text.
  const std::string message =
      "internal error during LoadUserBatch: GetAccessiblePUKs: missing PUK gen=1, expected it to "
      "be accessible";

  // Without network it becomes the entry's error.
  inner_->QueueBatch({{kAlice, Alice(false)}, {kBob, Other(kBob)}});
  // Only Alice's request forbids the network. Her entry turns into an error with code 2, while
  // Bob's in the same batch stays a result.
  BatchResult result = loader_->LoadUserBatch(
      user_.ctx, {{kAlice, LoadUserArg(kAlice).SetNoNetwork(true)}, {kBob, LoadUserArg(kBob)}});
  const ErrorDesc error = result.at(kAlice).get_error();
  EXPECT_EQ(error.get_error_msg(), message);
  EXPECT_EQ(error.get_error_code(), 2);
  EXPECT_TRUE(result.at(kBob).is_result());
  EXPECT_THAT(inner_->Batches(), SizeIs(1));
  EXPECT_THAT(
      Logged("LoadUserBatch"),
      ElementsAre("I own user alice lacks keys with message: " + message + " and error code: 2"));

  // Otherwise it is loaded again from scratch, whatever the error, and the
  // retry's user is taken unchecked.
  const std::shared_ptr<const User> again = Alice(false);
  inner_->QueueBatch({{kAlice, Alice(false)}});
  inner_->QueueBatch({{kAlice, again}});
  result = loader_->LoadUserBatch(user_.ctx, {{kAlice, LoadUserArg(kAlice)}});
  // The two users queued here are equal in content but separate objects, so comparing pointers
  // shows that the retry's user replaced the first.
  EXPECT_EQ(result.at(kAlice).get_result(), again);
  ASSERT_THAT(inner_->Batches(), SizeIs(3));
  // Batch 0 was the load without network and batch 1 the first attempt here, which leaves index 2
  // for the retry.
  EXPECT_TRUE(inner_->Batches()[2].at(kAlice).FromScratch());

  const std::vector<raradiver::v1::UnexpectedErrorEvent> events = DrainTelemetry();
  // Three lacking users were returned but two events posted: one for the load without network and
  // one for the first attempt of the second load. The retry's user adds none.
  ASSERT_THAT(events, SizeIs(2));
  for (const auto& event : events) {
    EXPECT_EQ(event.type(), raradiver::v1::UE_PUK_MISSING);
    EXPECT_EQ(event.exception().code(), 2);
  }
}

TEST_F(ReloadingUserLoaderTest, TheOtherOperationsAreTheWrappedLoaders) {
  inner_->SetDebugReport("uid: bob");
  raradiver::v1::SigchainToken token;
  token.set_token("t-1");
  EXPECT_EQ(loader_->DebugUser(user_.ctx, kBob, token), "uid: bob");
  EXPECT_THAT(inner_->DebugCalls(), ElementsAre(std::pair(kBob, std::string("t-1"))));

  // The addresses are compared, so the wrapper has to hand out the wrapped loader's own settings
  // object and not an equal copy.
  EXPECT_EQ(&loader_->GetRetrySettings(), &inner_->GetRetrySettings());
  loader_->Shutdown(user_.ctx);
  EXPECT_EQ(inner_->Shutdowns(), 1);
}

}  // namespace
}  // namespace jexobase
