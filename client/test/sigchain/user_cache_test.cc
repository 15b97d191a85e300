#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/user_id.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/internal_error.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/lru_cache.h"
#include "sigchain/user_cache_entry.h"
#include "sigchain/user_loader_task.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using testing_util::ThrowsInternalError;

// The cache only hands users along and never looks into one: a distinct
// address stands for each user.
std::shared_ptr<User> NewUser() {
  auto owner = std::make_shared<char>(0);
  return std::shared_ptr<User>(owner, reinterpret_cast<User*>(owner.get()));
}

LoadUserArg Arg() { return LoadUserArg(UserID("u1")); }

std::shared_ptr<Context> WorkerContext() {
  return Context::NewWorkerThreadContext(Context::JB_SERVICE);
}

const std::function<bool()> kRunning = [] { return false; };
const std::function<void()> kNothing = [] {};

TEST(LRUCacheTest, TheKeyBeyondCapacityEvictsTheLeastRecentlyUsed) {
  LRUCache<UserID, UserCacheEntry> cache(256);
  std::vector<std::shared_ptr<UserCacheEntry>> entries;
  for (int i = 0; i < 256; ++i) {
    entries.push_back(std::make_shared<UserCacheEntry>(nullptr));
    cache.set(UserID("u" + std::to_string(i)), entries.back());
  }
  // A get protects u0, so u1 is now the oldest.
  EXPECT_EQ(cache.get(UserID("u0")), entries[0]);
  const std::weak_ptr<UserCacheEntry> evicted = entries[1];
  entries[1].reset();
  cache.set(UserID("u256"), std::make_shared<UserCacheEntry>(nullptr));
  EXPECT_EQ(cache.get(UserID("u1")), nullptr);
  EXPECT_TRUE(evicted.expired()) << "the cache still holds the evicted entry";
  for (int i : {0, 2, 128, 255}) {
    EXPECT_EQ(cache.get(UserID("u" + std::to_string(i))), entries[i]) << i;
  }
  EXPECT_NE(cache.get(UserID("u256")), nullptr);
}

TEST(LRUCacheTest, SettingAPresentKeyReplacesItsValueWithoutEvicting) {
  LRUCache<UserID, UserCacheEntry> cache(3);
  const auto a = std::make_shared<UserCacheEntry>(nullptr);
  const auto b = std::make_shared<UserCacheEntry>(nullptr);
  cache.set(UserID("a"), a);
  cache.set(UserID("b"), b);
  cache.set(UserID("c"), std::make_shared<UserCacheEntry>(nullptr));
  const auto replaced = std::make_shared<UserCacheEntry>(nullptr);
  cache.set(UserID("a"), replaced);
  EXPECT_EQ(cache.get(UserID("a")), replaced);
  EXPECT_EQ(cache.get(UserID("b")), b);
  EXPECT_NE(cache.get(UserID("c")), nullptr);

  // a was refreshed by the replacement and by the get: b, then c go first.
  // An entry evicted while held lives on for its holder.
  const std::shared_ptr<UserCacheEntry> held = cache.get(UserID("b"));
  cache.get(UserID("c"));
  cache.get(UserID("a"));
  cache.set(UserID("d"), std::make_shared<UserCacheEntry>(nullptr));
  EXPECT_EQ(cache.get(UserID("b")), nullptr);
  EXPECT_EQ(held, b);
  EXPECT_EQ(cache.get(UserID("a")), replaced);

  cache.evict_oldest();
  EXPECT_EQ(cache.get(UserID("c")), nullptr);
  LRUCache<UserID, UserCacheEntry> empty(1);
  empty.evict_oldest();
  EXPECT_EQ(empty.get(UserID("a")), nullptr);
}

TEST(UserLoaderTaskTest, NoNetworkAndFromScratchRequests) {
  const auto cached = NewUser();
  const auto entry = std::make_shared<UserCacheEntry>(cached);
  const auto verified = NewUser();
  std::vector<std::string> done;
  {
    // Its context leaves the pending set only once the entry is released.
    UserLoaderTask running(WorkerContext(), entry, Arg(), kRunning, [&] {
      UserLoaderTask probe(WorkerContext(), entry, Arg().SetNoNetwork(true), kRunning, kNothing);
      done.push_back(probe.GetUser() == verified ? "running, released" : "running");
    });
    EXPECT_EQ(running.GetUser(), cached);
    // With a request in flight, a no-network request is answered at once and,
    // when it ends, leaves the entry as it was.
    {
      UserLoaderTask offline(WorkerContext(), entry, Arg().SetNoNetwork(true), kRunning,
                             [&] { done.push_back("offline"); });
      EXPECT_EQ(offline.GetUser(), cached);
      offline.SetUser(NewUser());
    }
    running.SetUser(verified);
  }
  EXPECT_EQ(done, (std::vector<std::string>{"offline", "running, released"}));
  {
    UserLoaderTask next(WorkerContext(), entry, Arg(), kRunning, kNothing);
    EXPECT_EQ(next.GetUser(), verified);
  }

  // A from-scratch request, or one that goes on from scratch, starts from
  // nothing; when it fails before a new user is verified, the entry keeps
  // the user verified before.
  {
    UserLoaderTask scratch(WorkerContext(), entry, Arg().SetFromScratch(true), kRunning, kNothing);
    EXPECT_EQ(scratch.GetUser(), nullptr);
  }
  {
    UserLoaderTask reload(WorkerContext(), entry, Arg(), kRunning, kNothing);
    EXPECT_EQ(reload.GetUser(), verified);
    reload.StartFromScratch();
    EXPECT_EQ(reload.GetUser(), nullptr);
  }
  UserLoaderTask after(WorkerContext(), entry, Arg(), kRunning, kNothing);
  EXPECT_EQ(after.GetUser(), verified);
}

TEST(UserLoaderTaskTest, ARefusedStartRunsOnDoneAndTakesNoMark) {
  const auto cached = NewUser();
  const auto entry = std::make_shared<UserCacheEntry>(cached);
  int done = 0;
  const auto count = [&] { ++done; };

  EXPECT_THAT(
      [&] {
        UserLoaderTask task(
            WorkerContext(), entry, Arg(), [] { return true; }, count);
      },
      ThrowsInternalError<InternalError>(1, 120,
                                         "User cache request aborted because it was shutdown"));
  const auto canceled = WorkerContext();
  canceled->Cancel();
  EXPECT_THAT([&] { UserLoaderTask task(canceled, entry, Arg(), kRunning, count); },
              ThrowsInternalError<ContextCanceledException>(3, 16, "context canceled"));
  EXPECT_EQ(done, 2);

  // Neither took the mark: the next request starts at once, from the user.
  UserLoaderTask task(WorkerContext(), entry, Arg(), kRunning, kNothing);
  EXPECT_EQ(task.GetUser(), cached);
}

// Requests of one user on their own threads, each blocking in the task's
// constructor until the entry is free. A request that gets the entry records
// the user it started from and leaves a user of its own.
class WaitersTest : public ::testing::Test {
 protected:
  struct Waiter {
    std::shared_ptr<Context> ctx = WorkerContext();
    std::atomic<int> checks{0};
    std::atomic<bool> gives_up{false};
    std::shared_ptr<User> own = NewUser();
    std::optional<std::shared_ptr<User>> started_from;
    std::optional<int> ext_code;
    std::thread thread;
  };

  ~WaitersTest() override { JoinWaiters(); }

  void StartWaiters(int count) {
    finished_ = 0;
    waiters_ = std::vector<Waiter>(count);
    for (Waiter& waiter : waiters_) {
      waiter.thread = std::thread([this, &waiter] {
        try {
          UserLoaderTask task(
              waiter.ctx, entry_, Arg(),
              [this, &waiter] {
                ++waiter.checks;
                return waiter.gives_up || shutdown_;
              },
              kNothing);
          waiter.started_from = task.GetUser();
          task.SetUser(waiter.own);
        } catch (const InternalError& e) {
          waiter.ext_code = e.get_ext_code();
        }
        ++finished_;
      });
    }
    // Each waiter has looked at the entry and found it in flight.
    for (Waiter& waiter : waiters_) {
      while (waiter.checks == 0) std::this_thread::yield();
    }
  }

  // A waiter still blocked long after it should have been served is a fault:
  // it is reported and woken, so that the test ends.
  void JoinWaiters() {
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished_ < waiters_.size() && std::chrono::steady_clock::now() < give_up_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (finished_ < waiters_.size()) {
      ADD_FAILURE() << "a waiter was left waiting";
      shutdown_ = true;
      for (Waiter& waiter : waiters_) waiter.ctx->Cancel();
    }
    for (Waiter& waiter : waiters_) {
      if (waiter.thread.joinable()) waiter.thread.join();
    }
  }

  // The served waiters ran one after another, each from the user that the
  // one before it left, starting with `first`; the entry keeps the last one's.
  void ExpectServedInTurn(const std::shared_ptr<User>& first, std::vector<int> served) {
    std::vector<std::shared_ptr<User>> starts;
    for (int i : served) {
      ASSERT_TRUE(waiters_[i].started_from.has_value()) << "waiter " << i << " was not served";
      starts.push_back(*waiters_[i].started_from);
    }
    std::shared_ptr<User> expected = first;
    for (std::size_t n = 0; n < served.size(); ++n) {
      std::size_t next = served.size();
      for (std::size_t i = 0; i < served.size(); ++i) {
        if (starts[i] == expected) next = i;
      }
      ASSERT_LT(next, served.size()) << "no waiter started from the previous user";
      expected = waiters_[served[next]].own;
    }
    UserLoaderTask last(WorkerContext(), entry_, Arg(), kRunning, kNothing);
    EXPECT_EQ(last.GetUser(), expected);
  }

  std::shared_ptr<User> cached_ = NewUser();
  std::shared_ptr<UserCacheEntry> entry_ = std::make_shared<UserCacheEntry>(cached_);
  std::atomic<bool> shutdown_{false};
  std::atomic<std::size_t> finished_{0};
  std::vector<Waiter> waiters_;
};

TEST_F(WaitersTest, CancellingOneOfThreeWaitersStillServesTheOthers) {
  const auto verified = NewUser();
  {
    UserLoaderTask running(WorkerContext(), entry_, Arg(), kRunning, kNothing);
    StartWaiters(3);
    waiters_[1].ctx->Cancel();
    running.SetUser(verified);
  }
  JoinWaiters();
  EXPECT_EQ(waiters_[1].ext_code, 16);
  EXPECT_FALSE(waiters_[1].started_from.has_value());
  ExpectServedInTurn(verified, {0, 2});
}

TEST_F(WaitersTest, AWaiterThatGivesUpWhenWokenStrandsNoOther) {
  // Woken by the end of the running request, the middle waiter finds the
  // loader shut down for it and leaves; the others must still be woken.
  // Which waiter a single wake-up would reach is the scheduler's choice, so
  // a few rounds.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<User> start;
    {
      UserLoaderTask running(WorkerContext(), entry_, Arg(), kRunning, kNothing);
      start = running.GetUser();
      StartWaiters(3);
      waiters_[1].gives_up = true;
    }
    JoinWaiters();
    EXPECT_EQ(waiters_[1].ext_code, 120);
    ExpectServedInTurn(start, {0, 2});
  }
}

TEST_F(WaitersTest, ShutdownFailsEveryWaiterAndLeavesTheMark) {
  const auto verified = NewUser();
  {
    UserLoaderTask running(WorkerContext(), entry_, Arg(), kRunning, kNothing);
    StartWaiters(3);
    // What the loader's shut-down does: mark itself down, cancel every
    // pending request.
    shutdown_ = true;
    for (Waiter& waiter : waiters_) waiter.ctx->Cancel();
    JoinWaiters();
    for (const Waiter& waiter : waiters_) {
      EXPECT_EQ(waiter.ext_code, 120);
      EXPECT_FALSE(waiter.started_from.has_value());
    }
    // The running request still holds the entry.
    UserLoaderTask offline(WorkerContext(), entry_, Arg().SetNoNetwork(true), kRunning, kNothing);
    EXPECT_EQ(offline.GetUser(), cached_);
    running.SetUser(verified);
  }
  UserLoaderTask after(WorkerContext(), entry_, Arg(), kRunning, kNothing);
  EXPECT_EQ(after.GetUser(), verified);
}

}  // namespace
}  // namespace jexobase
