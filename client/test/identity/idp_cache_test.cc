#include "identity/idp_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/outside_wait.h"
#include "support/long_run_rounds.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using Value = ErrorOrResult<int, ErrorDesc>;
using Cache = idp_internal::IdpCache<std::string, Value>;

class IdpCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<Context> ctx = std::make_shared<Context>();
  Cache cache;
};

// A making that stalls, as a host that holds its answer does, until the test
// releases it; bounded so that a regression fails instead of hanging.
class StalledMaking {
 public:
  explicit StalledMaking(Cache& cache) : cache_(cache) {
    maker_ = std::thread([this] {
      const OutsideWaitWatch watch(nullptr);
      maker_watch_ = watch.Number();
      cache_.GetForKey(std::make_shared<Context>(), "evil.example", [this] {
        started_.set_value();
        released_.wait_for(std::chrono::seconds(3));
        return Value(1);
      });
      finished_ = true;
    });
    started_.get_future().wait();
  }
  ~StalledMaking() {
    Release();
    maker_.join();
  }
  bool Stalled() const { return !finished_; }
  // The watch the making runs under.
  std::uint64_t MakerWatch() const { return maker_watch_; }
  void Release() {
    if (!released_once_) release_.set_value();
    released_once_ = true;
  }

 private:
  Cache& cache_;
  std::promise<void> started_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_once_ = false;
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> maker_watch_{0};
  std::thread maker_;
};

TEST_F(IdpCacheTest, MakesEachKeyOnceAndKeepsFailuresLikeResults) {
  int makes = 0;
  auto ok = [&] { return Value(++makes); };
  auto failing = [&] {
    ++makes;
    return Value(ErrorDesc(30001, "no"));
  };

  const auto first = cache.GetForKey(ctx, "a", ok);
  EXPECT_FALSE(first.from_cache);
  EXPECT_EQ(first.value.get_result(), 1);
  const auto again = cache.GetForKey(ctx, "a", failing);
  EXPECT_TRUE(again.from_cache);
  EXPECT_EQ(again.value.get_result(), 1);

  EXPECT_FALSE(cache.GetForKey(ctx, "b", failing).from_cache);
  const auto failed = cache.GetForKey(ctx, "b", ok);
  EXPECT_TRUE(failed.from_cache);
  ASSERT_FALSE(failed.value.is_result());
  EXPECT_EQ(failed.value.get_error().get_error_code(), 30001);
  EXPECT_EQ(makes, 2);
}

TEST_F(IdpCacheTest, AnOutcomeThatIsNotKeptIsMadeAgainByTheNextAsker) {
  auto refuse_errors = [](const Value& v) -> std::optional<int64_t> {
    if (v.is_result()) return Cache::kForever;
    return std::nullopt;
  };
  EXPECT_FALSE(cache
                   .GetForKey(
                       ctx, "k", [] { return Value(ErrorDesc(3, "canceled")); }, refuse_errors)
                   .value.is_result());
  const auto made = cache.GetForKey(
      ctx, "k", [] { return Value(7); }, refuse_errors);
  EXPECT_FALSE(made.from_cache);
  EXPECT_EQ(made.value.get_result(), 7);
  EXPECT_TRUE(cache.GetForKey(ctx, "k", [] { return Value(8); }).from_cache);
}

// A failure kept until a time: asked at or after it, the key is made again;
// a result kept for good never is.
TEST_F(IdpCacheTest, AKeptFailureIsMadeAgainOnceDue) {
  int64_t now = 100;
  const Cache::Now clock = [&now] { return now; };
  const Cache::Keep failures_until_110 = [&now](const Value& v) -> std::optional<int64_t> {
    return v.is_result() ? Cache::kForever : now + 10;
  };
  int makes = 0;
  auto failing = [&] {
    ++makes;
    return Value(ErrorDesc(30001, "dns"));
  };
  auto ok = [&] {
    ++makes;
    return Value(5);
  };
  EXPECT_FALSE(cache.GetForKey(ctx, "k", failing, failures_until_110, clock).value.is_result());
  now = 109;
  EXPECT_TRUE(cache.GetForKey(ctx, "k", ok, failures_until_110, clock).from_cache);
  EXPECT_EQ(makes, 1);
  now = 110;
  const auto again = cache.GetForKey(ctx, "k", ok, failures_until_110, clock);
  EXPECT_FALSE(again.from_cache);
  EXPECT_EQ(again.value.get_result(), 5);
  now = 1000000;
  EXPECT_TRUE(cache.GetForKey(ctx, "k", failing, failures_until_110, clock).from_cache);
  EXPECT_EQ(makes, 2);
}

// The clock set back after a failure was kept (the host's time corrected)
// does not keep it longer: it is made again, as it would be once due.
TEST_F(IdpCacheTest, AKeptFailureIsMadeAgainWhenTheClockIsSetBack) {
  int64_t now = 100;
  const Cache::Now clock = [&now] { return now; };
  const Cache::Keep failures_for_10 = [&now](const Value& v) -> std::optional<int64_t> {
    return v.is_result() ? Cache::kForever : now + 10;
  };
  const auto failing = [] { return Value(ErrorDesc(30001, "dns")); };
  const auto ok = [] { return Value(5); };
  EXPECT_FALSE(cache.GetForKey(ctx, "k", failing, failures_for_10, clock).value.is_result());
  now = 99;
  const auto again = cache.GetForKey(ctx, "k", ok, failures_for_10, clock);
  EXPECT_FALSE(again.from_cache);
  ASSERT_TRUE(again.value.is_result());
  // A result is kept whatever the clock does.
  now = 0;
  EXPECT_TRUE(cache.GetForKey(ctx, "k", failing, failures_for_10, clock).from_cache);
}

TEST_F(IdpCacheTest, ACreateThatThrowsKeepsNothing) {
  EXPECT_THROW(cache.GetForKey(ctx, "k", Cache::Create()), std::bad_function_call);
  EXPECT_FALSE(cache.GetForKey(ctx, "k", [] { return Value(1); }).from_cache);
}

// Keys asked once and never again, as each domain a peer's attestation names
// is: a failure is given back once due, an outcome not kept and a making that
// threw at once; over N and then 4N such keys the cache holds what it held
// before them, the results it keeps for good.
TEST_F(IdpCacheTest, WhatIsDueOrNeverKeptIsGivenBack) {
  int64_t now = 0;
  const Cache::Now clock = [&now] { return now; };
  const Cache::Keep keep = [&now](const Value& v) -> std::optional<int64_t> {
    if (v.is_result()) return Cache::kForever;
    if (v.get_error().get_error_code() == 3) return std::nullopt;
    return now + 10;
  };
  EXPECT_EQ(cache
                .GetForKey(
                    ctx, "kept", [] { return Value(1); }, keep, clock)
                .value.get_result(),
            1);
  const size_t held = cache.Size();
  testing::RunNThen4NRounds(
      8,
      [&](size_t round) {
        const std::string key = std::to_string(round);
        cache.GetForKey(
            ctx, "failed-" + key, [] { return Value(ErrorDesc(30001, "dns")); }, keep, clock);
        cache.GetForKey(
            ctx, "cancelled-" + key, [] { return Value(ErrorDesc(3, "cancelled")); }, keep, clock);
        EXPECT_THROW(cache.GetForKey(ctx, "threw-" + key, Cache::Create(), keep, clock),
                     std::bad_function_call);
      },
      [&](size_t) {
        now += 10;
        EXPECT_TRUE(cache
                        .GetForKey(
                            ctx, "kept", [] { return Value(2); }, keep, clock)
                        .from_cache);
        EXPECT_EQ(cache.Size(), held);
      });
}

// Keys kept for good, as the result for each domain a hostile key server or
// peer names is: the cache holds at most its bound however many keys were
// asked, gives back the key used least lately, and keeps the key asked in
// every round.
TEST_F(IdpCacheTest, WhatIsKeptForGoodStaysWithinTheBound) {
  constexpr std::size_t kBound = 4;
  Cache bounded(kBound);
  int makes = 0;
  const auto make = [&makes] { return Value(++makes); };
  bounded.GetForKey(ctx, "asked-always", make);
  testing::RunNThen4NRounds(
      2 * kBound,
      [&](size_t round) {
        bounded.GetForKey(ctx, "named-" + std::to_string(round), make);
        EXPECT_TRUE(bounded.GetForKey(ctx, "asked-always", make).from_cache);
      },
      [&](size_t) { EXPECT_EQ(bounded.Size(), kBound); });
  // A key given back is made again when asked again.
  EXPECT_FALSE(bounded.GetForKey(ctx, "named-1", make).from_cache);
}

// One author naming a new key that holds for each ask, of either kind kept
// (for good, or for a while): past its share it gives back its own key used
// least lately, never another author's nor one kept for no author, and its
// newest keys stay.
TEST_F(IdpCacheTest, AnAuthorPastItsShareGivesBackItsOwnOldestFirst) {
  constexpr std::size_t kShare = 2;
  struct Kind {
    const char* name;
    std::optional<int64_t> until;
  };
  for (const Kind& kind : {Kind{"kept for good", Cache::kForever}, Kind{"kept a while", 10}}) {
    SCOPED_TRACE(kind.name);
    Cache shared(8, kShare);
    const Cache::Create make = [] { return Value(1); };
    const Cache::Keep keep = [&kind](const Value&) { return kind.until; };
    const Cache::Now clock = [] { return int64_t{0}; };
    const auto kept = [&](const std::string& key, const std::optional<std::string>& author) {
      return shared.GetForKey(ctx, key, make, keep, clock, author).from_cache;
    };
    kept("alice-1", "alice");
    kept("alice-2", "alice");
    kept("own", std::nullopt);
    for (int i = 0; i < 10; ++i) kept("mallory-" + std::to_string(i), "mallory");
    EXPECT_TRUE(kept("alice-1", "alice"));
    EXPECT_TRUE(kept("alice-2", "alice"));
    EXPECT_TRUE(kept("own", std::nullopt));
    EXPECT_TRUE(kept("mallory-8", "mallory"));
    EXPECT_TRUE(kept("mallory-9", "mallory"));
    EXPECT_EQ(shared.Size(), 3 + kShare);
    EXPECT_FALSE(kept("mallory-7", "mallory"));
  }
}

class IdpCacheThreadsTest : public IdpCacheTest {};

TEST_F(IdpCacheThreadsTest, ConcurrentAskersShareOneMaking) {
  constexpr int kAskers = 8;
  std::atomic<int> arrived{0};
  std::atomic<int> makes{0};
  std::atomic<int> made_here{0};
  auto create = [&] {
    ++makes;
    // Hold the making until every asker is on its way to the same entry.
    testing_util::Eventually([&] { return arrived.load() == kAskers; });
    return Value(42);
  };
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&] {
      ++arrived;
      const auto lookup = cache.GetForKey(ctx, "same", create);
      EXPECT_EQ(lookup.value.get_result(), 42);
      if (!lookup.from_cache) ++made_here;
    });
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(makes.load(), 1);
  EXPECT_EQ(made_here.load(), 1);
}

TEST_F(IdpCacheThreadsTest, AStalledMakingHoldsUpNoLookupOfAnotherKey) {
  StalledMaking evil(cache);
  // A second asker for the stalled key waits for its making meanwhile.
  std::thread evil_asker([&] { cache.GetForKey(ctx, "evil.example", [] { return Value(2); }); });
  testing_util::LetArrive();

  EXPECT_EQ(cache.GetForKey(ctx, "good.example", [] { return Value(3); }).value.get_result(), 3);
  EXPECT_TRUE(evil.Stalled());
  evil.Release();
  evil_asker.join();
}

TEST_F(IdpCacheThreadsTest, AnAskerWaitingForAMakingStopsWhenItsContextIsCancelled) {
  StalledMaking evil(cache);
  const auto asker_ctx = std::make_shared<Context>();
  std::atomic<bool> stopped_while_stalled{false};
  std::thread asker([&] {
    EXPECT_THROW(cache.GetForKey(asker_ctx, "evil.example", [] { return Value(2); }),
                 ContextCanceledException);
    stopped_while_stalled = evil.Stalled();
  });
  testing_util::LetArrive();
  asker_ctx->Cancel();
  asker.join();
  EXPECT_TRUE(stopped_while_stalled.load());

  // The making itself goes on and its outcome is kept for later askers.
  evil.Release();
  EXPECT_EQ(cache.GetForKey(ctx, "evil.example", [] { return Value(4); }).value.get_result(), 1);
}

// Records the waits of the watched thread.
class WaitRecorder final : public OutsideWaitWatcher {
 public:
  void WaitBegins(const std::string& origin, bool for_the_host, std::uint64_t holder) override {
    origins.push_back(origin);
    hosts.push_back(for_the_host);
    holders.push_back(holder);
    ++begun;
  }
  void WaitEnds() override { ++ended; }

  // Written by the watched thread only, read once it is joined.
  std::vector<std::string> origins;
  std::vector<bool> hosts;
  std::vector<std::uint64_t> holders;
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
};

// The thread does no work while another asker's making goes on: its watcher
// hears so, and whose thread the making is on, as of every other such wait.
TEST_F(IdpCacheThreadsTest, AnAskerWaitingForAMakingTellsItsWatcherWhoseMakingItIs) {
  StalledMaking evil(cache);
  WaitRecorder recorder;
  std::thread asker([&] {
    const OutsideWaitWatch watch(&recorder);
    EXPECT_EQ(cache.GetForKey(ctx, "evil.example", [] { return Value(2); }).value.get_result(), 1);
  });
  EXPECT_TRUE(testing_util::Eventually([&] { return recorder.begun.load() > 0; }));
  EXPECT_TRUE(evil.Stalled());
  evil.Release();
  asker.join();

  EXPECT_EQ(recorder.origins, std::vector<std::string>{""});
  EXPECT_EQ(recorder.hosts, std::vector<bool>{false});
  EXPECT_EQ(recorder.holders, std::vector<std::uint64_t>{evil.MakerWatch()});
  EXPECT_EQ(recorder.ended.load(), 1);
}

}  // namespace
}  // namespace jexobase
