/*
 * Drives a user loader's request bookkeeping through shutdown, checking that pending requests are
 * cancelled and waited for, and later ones refused. RunRequest registers a request as outstanding
 * and its context as pending, then runs a body the test supplies in place of a real load.
 * RequestThread puts such a request on a second thread, so the test thread can call Shutdown while
 * it blocks. The tests synchronise on state they can observe (an atomic flag, the pending count,
 * an answer held at the fake server) before they shut down. The last test runs a real fetch as the
 * body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/internal_error.h"
#include "instrumenters/chain_loader_instrumenter.h"
#include "instrumenters/performance_instrumenter.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user_cache_entry.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/logged_messages.h"
#include "support/test_user_context.h"
#include "support/testable_user_loader.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using testing::KeyServerTestEnv;
using testing::LoggedMessages;
using testing::TestableUserLoader;
using testing::TestUserContext;
using testing_util::Eventually;
using testing_util::ThrowsInternalError;
using testing_util::waitForCancel;

const std::string kShutDownWhileWaiting = "User cache request aborted because it was shutdown";

std::shared_ptr<Context> Worker() { return Context::NewWorkerThreadContext(Context::JB_SERVICE); }

// A request on its own thread; its error, if any, is kept for the test.
class RequestThread {
 public:
  // The thread starts inside the initialiser list and captures this, so the object must stay at
  // one address until the join. That is why a vector of these holds unique_ptrs.
  RequestThread(TestableUserLoader& loader, std::shared_ptr<Context> ctx, const LoadUserArg& arg,
                std::shared_ptr<UserCacheEntry> entry, TestableUserLoader::Body body)
      : ctx_(std::move(ctx)), thread_([&loader, this, arg, entry, body] {
          try {
            loader.RunRequest(ctx_, arg, entry, body);
          } catch (...) {
            // An exception leaving a thread's function would end the process, so it is stored
            // here. It is read only after the join, which makes the unsynchronised access sound.
            error_ = std::current_exception();
          }
        }) {}
  ~RequestThread() {
    // Destroying a joinable std::thread calls std::terminate. The check covers a request that
    // Rethrow has already joined.
    if (thread_.joinable()) thread_.join();
  }
  // Joins, then rethrows the request's error.
  void Rethrow() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
  }
  const std::shared_ptr<Context>& ctx() const { return ctx_; }

 private:
  // Declaration order matters: thread_ comes last because its function uses ctx_ and error_ as
  // soon as it starts, and both must be constructed by then.
  std::shared_ptr<Context> ctx_;
  std::exception_ptr error_;
  std::thread thread_;
};

class UserLoaderShutdownTest : public ::testing::Test {
 protected:
  UserLoaderShutdownTest() {
    user_.gctx.setDB(nullptr, ":memory:");
    loader_ = std::make_unique<TestableUserLoader>(&user_.gctx);
  }

  // loader_ is declared after user_, so it is destroyed first, while the gctx it was given a
  // pointer to still exists.
  LoadUserArg arg_{UserID("u1")};
  TestUserContext user_{"self"};
  std::unique_ptr<TestableUserLoader> loader_;
};

TEST_F(UserLoaderShutdownTest, CancelsEveryPendingLoadWaitsForItAndRefusesLaterCalls) {
  // One entry is shared by all three requests, so while the holder's body runs the other two must
  // wait for it.
  const auto entry = std::make_shared<UserCacheEntry>(nullptr);
  std::atomic<bool> holding{false};
  std::atomic<bool> holder_failed{false};
  // Holds the entry until its context is cancelled, like a load waiting for
  // the key server.
  const auto holder_ctx = Worker();
  // The body captures the flags and holder_ctx by reference. They are declared before holder, so
  // they outlive the join in its destructor.
  RequestThread holder(*loader_, holder_ctx, arg_, entry, [&](UserLoaderTask&) {
    holding = true;
    waitForCancel(holder_ctx);
    // Set after the cancellation arrives and before the throw, so a true value right after
    // Shutdown shows that it waited for this body to get here.
    holder_failed = true;
    holder_ctx->ThrowOnCanceled();
  });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  // The holder gives up the entry when it fails, and a waiter could then be next in line. This
  // body fails the test if a cancelled waiter still gets to run.
  const auto must_not_run = [](UserLoaderTask&) { ADD_FAILURE() << "a waiter got the entry"; };
  std::vector<std::unique_ptr<RequestThread>> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(
        std::make_unique<RequestThread>(*loader_, Worker(), arg_, entry, must_not_run));
  }
  // The holder counts as pending too: 1 holder + 2 waiters = 3. Shutting down earlier could refuse
  // a waiter at registration instead of cancelling it.
  ASSERT_TRUE(Eventually([&] { return loader_->PendingCount() == 3; }));

  loader_->Shutdown(user_.ctx);

  // Shutdown returned only once the holder had failed and every request had
  // completed.
  EXPECT_TRUE(holder_failed);
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  EXPECT_TRUE(holder.ctx()->IsCanceled());
  EXPECT_THROW(holder.Rethrow(), ContextCanceledException);
  // The waiters never reach a body, so their error comes from the wait on the entry and differs
  // from the holder's ContextCanceledException.
  for (auto& waiter : waiters) {
    EXPECT_TRUE(waiter->ctx()->IsCanceled());
    EXPECT_THAT([&] { waiter->Rethrow(); },
                ThrowsInternalError<InternalError>(1, 120, kShutDownWhileWaiting));
  }
  EXPECT_EQ(loader_->PendingCount(), 0u);

  // Shutdown is not idempotent: a second call throws, even with nothing left to wait for.
  EXPECT_THAT([&] { loader_->Shutdown(user_.ctx); },
              ThrowsInternalError<InternalError>(1, 120, "User loader shutdown multiple times"));
  bool ran = false;
  EXPECT_THAT(
      [&] { loader_->RunRequest(Worker(), arg_, entry, [&](UserLoaderTask&) { ran = true; }); },
      ThrowsInternalError<ClientException>(
          1, 120, "registerOutstandingRequest: request aborted because loader was shutdown"));
  // The refusal comes before the body, and the counts below show that a refused request leaves
  // nothing registered.
  EXPECT_FALSE(ran);
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  EXPECT_EQ(loader_->PendingCount(), 0u);
}

TEST_F(UserLoaderShutdownTest, WithNothingRunningReturnsAtOnce) {
  const auto entry = std::make_shared<UserCacheEntry>(nullptr);
  loader_->RunRequest(Worker(), arg_, entry, [](UserLoaderTask&) {});
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  EXPECT_EQ(loader_->PendingCount(), 0u);
  loader_->Shutdown(user_.ctx);
  EXPECT_TRUE(loader_->is_shutdown());
}

TEST_F(UserLoaderShutdownTest, EachTaskHoldsItsOwnOccurrenceOfTheContext) {
  const auto ctx = Worker();
  const auto first = std::make_shared<UserCacheEntry>(nullptr);
  const auto second = std::make_shared<UserCacheEntry>(nullptr);
  // Both requests use the same context on one thread, but separate entries, as the outer one still
  // holds the first. The context is then pending twice: the count is 2 inside, 1 after the inner
  // request ends and 0 after the outer. Removing every match at once would drop straight to 0.
  loader_->RunRequest(ctx, arg_, first, [&](UserLoaderTask&) {
    loader_->RunRequest(ctx, LoadUserArg(UserID("u2")), second, [&](UserLoaderTask&) {
      EXPECT_EQ(loader_->PendingCount(), 2u);
      EXPECT_EQ(loader_->OutstandingCount(), 2u);
    });
    EXPECT_EQ(loader_->PendingCount(), 1u);
  });
  EXPECT_EQ(loader_->PendingCount(), 0u);
  EXPECT_TRUE(LoggedMessages(user_.logger, "UserLoader", "removeCtxFromPending").empty());

  // Both occurrences are gone by now, so this extra removal finds nothing. It logs a message and
  // does not throw.
  loader_->removeCtxFromPending(ctx);
  EXPECT_THAT(LoggedMessages(user_.logger, "UserLoader", "removeCtxFromPending"),
              ::testing::ElementsAre("ctx was not in pending_ctx_"));
}

TEST_F(UserLoaderShutdownTest, CompletionCountsEveryUserOfTheCall) {
  const auto start = loader_->registerOutstandingRequest();
  EXPECT_EQ(loader_->OutstandingCount(), 1u);
  // One registration is completed with two users: the outstanding count falls by one, from 1 to 0,
  // while the statistics count two loads.
  loader_->completeOutstandingRequest(start, {{UserID("u1"), LoadUserArg(UserID("u1"))},
                                              {UserID("u2"), LoadUserArg(UserID("u2"))}});
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  const ChainLoaderStat stat =
      user_.gctx.GetPerfInstrumenter()->GetChainLoaderInstrumenter()->GetUserLoaderStatInterval();
  EXPECT_EQ(stat.loads, 2u);
  EXPECT_EQ(stat.unique_users.size(), 2u);

  // Without instrumentation the request still completes, so that Shutdown
  // does not wait for it.
  user_.gctx.setPerfInstrumenter(nullptr);
  loader_->completeOutstandingRequest(loader_->registerOutstandingRequest(),
                                      {{UserID("u1"), LoadUserArg(UserID("u1"))}});
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  EXPECT_EQ(LoggedMessages(user_.logger, "UserLoader", "completeOutstandingRequest").size(), 1u);
  loader_->Shutdown(user_.ctx);
}

// The cancelled fetch is answered later; the request layer drops the answer.
TEST(UserLoaderShutdownDuringFetchTest, ReturnsOnceTheFetchHasFailed) {
  KeyServerTestEnv env;
  env.gctx().setDB(nullptr, ":memory:");
  TestableUserLoader loader(&env.gctx());
  // Set before the request thread starts, otherwise the fetch could be answered before Shutdown is
  // called.
  env.server().HoldAnswers("sigchain");
  std::atomic<bool> fetch_failed{false};
  const auto ctx = env.WorkerCtx();
  RequestThread load(loader, ctx, LoadUserArg(UserID("bob")),
                     std::make_shared<UserCacheEntry>(nullptr), [&](UserLoaderTask& task) {
                       UserLoader::OptionalRoot root;
                       try {
                         loader.fetch(ctx, LoadUserArg(UserID("bob")), task.GetUser(), false, root);
                       } catch (...) {
                         fetch_failed = true;
                         // Rethrown so that the request itself fails and Rethrow can report the
                         // cancellation.
                         throw;
                       }
                     });
  // The fetch must have reached the server first, so that Shutdown interrupts one that is really
  // in flight.
  ASSERT_TRUE(env.server().WaitForHeld(1));

  loader.Shutdown(env.WorkerCtx());

  EXPECT_TRUE(fetch_failed);
  EXPECT_EQ(loader.OutstandingCount(), 0u);
  EXPECT_THROW(load.Rethrow(), ContextCanceledException);
  // The one answer is still held after the load has failed, so the fetch ended by cancellation and
  // not by a reply.
  EXPECT_EQ(env.server().ReleaseHeld(), 1u);
}

}  // namespace
}  // namespace jexobase
