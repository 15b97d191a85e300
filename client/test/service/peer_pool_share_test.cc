// The peers' share of the pool as a crowd of peers sees it: past the bound
// on requests waiting for an answer from outside, the one that has waited
// longest is answered, cancelled, rather than a newcomer queued behind it,
// waits at the service's own key server or for the host last; when every
// wait is at one of those, a newcomer is held until one ends, and a peer
// whose request can proceed is served all the while.

#include "service/peer_pool_share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/callers_work_handoff.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/outside_wait.h"
#include "core/pause_unless_canceled.h"
#include "core/public_call.h"
#include "core/recording_logger.h"
#include "core/request_context_check.h"
#include "core/scoped_cancel_waiter.h"
#include "core/worker_only_mutex.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/keyed_worker_clone.h"
#include "runtime/async_value.h"
#include "runtime/host_answer_signal.h"
#include "runtime/manager.h"
#include "runtime/pipeliner.h"
#include "runtime/thread.h"
#include "runtime/worker_thread_pool.h"
#include "service/peer_threads.h"
#include "service/stored_devices_in_use.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user_cache_entry.h"
#include "telemetry/telemetry.h"
#include "support/check_failure.h"
#include "support/fake_peer_threads.h"
#include "support/in_memory_secret_store.h"
#include "support/long_run_rounds.h"
#include "support/patience.h"
#include "support/recording_jexo_app_service.h"
#include "support/test_user_context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using PeerID = PeerPoolShare::PeerID;
using Kind = PeerPoolShare::Kind;

constexpr const char* kOwnServer = "https://own.test";
constexpr const char* kSilentServer = "https://silent.test";

// kRefused: answered without running, once the pool had stopped.
enum class State { kQueued, kWaiting, kAnswered, kCancelled, kRefused };

// The peers' requests: each waits for an answer from outside, until the
// test gives it or the request's context is cancelled, or runs a body of
// the test's, or ends at once.
class Requests {
 public:
  using Body = std::function<void(const std::shared_ptr<Context>&)>;

  // The request, of `kind`, waits at `origin`'s server; at none when
  // empty. It runs `first`, if any, before it waits.
  std::size_t PushWaiting(PeerPoolShare& share, PeerID peer, std::string origin = "",
                          Body first = nullptr, Kind kind = Kind::kOnAShadow) {
    return push(share, peer, kind,
                [this, origin = std::move(origin), first = std::move(first)](
                    std::size_t index, const std::shared_ptr<Context>& ctx) {
                  if (first) first(ctx);
                  const OutsideWaitOrigin at(origin);
                  return wait(index, ctx);
                });
  }
  // As PushWaiting, for a request that goes on once cancelled and begins
  // one more wait, which its cancel ends at once.
  std::size_t PushWaitingGoingOn(PeerPoolShare& share, PeerID peer, std::string origin) {
    return push(
        share, peer, Kind::kOnAShadow,
        [this, origin = std::move(origin)](std::size_t index, const std::shared_ptr<Context>& ctx) {
          const OutsideWaitOrigin at(origin);
          const State outcome = wait(index, ctx);
          if (outcome == State::kCancelled) {
            const OutsideWait again;
          }
          return outcome;
        });
  }
  // As PushWaiting, for a request on a shadow that waits for the host's own
  // answer (a secret-store read).
  std::size_t PushWaitingForTheHost(PeerPoolShare& share, PeerID peer) {
    return push(share, peer, Kind::kOnAShadow,
                [this](std::size_t index, const std::shared_ptr<Context>& ctx) {
                  return wait(index, ctx, OutsideWait::Unnamed::kTheHost);
                });
  }
  std::size_t PushPlain(PeerPoolShare& share, PeerID peer) {
    return push(share, peer, Kind::kOnAShadow,
                [](std::size_t, const std::shared_ptr<Context>&) { return State::kAnswered; });
  }
  // The request shows kWaiting while `body` runs; kCancelled once it throws.
  std::size_t PushBody(PeerPoolShare& share, PeerID peer, Body body) {
    return push(
        share, peer, Kind::kOnAShadow,
        [this, body = std::move(body)](std::size_t index, const std::shared_ptr<Context>& ctx) {
          show(index, ctx);
          try {
            body(ctx);
          } catch (...) {
            return State::kCancelled;
          }
          return State::kAnswered;
        });
  }

  // Waits for the request to reach `state`, up to the fixtures' patience.
  bool Await(std::size_t index, State state) { return AwaitCount({index}, state, 1); }
  // Waits for `count` of the requests to be in `state`, up to the
  // fixtures' patience.
  bool AwaitCount(const std::vector<std::size_t>& indices, State state, std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, testing::kPatience,
                        [&] { return countLocked(indices, state) >= count; });
  }
  // How many of the requests are in `state` now.
  std::size_t Count(const std::vector<std::size_t>& indices, State state) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(indices, state);
  }
  // Whether the running request's context was cancelled: set at once by a
  // cancel, before its wait ends.
  bool Cancelled(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_[index].ctx && entries_[index].ctx->IsCanceled();
  }
  // The caller gives up on its running request.
  void GiveUp(std::size_t index) {
    std::shared_ptr<Context> ctx;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ctx = entries_[index].ctx;
    }
    ctx->Cancel();
  }
  void Answer(std::size_t index) {
    answer([&](std::size_t i) { return i == index; });
  }
  void AnswerAll() {
    answer([](std::size_t) { return true; });
  }

 private:
  struct Entry {
    State state = State::kQueued;
    std::shared_ptr<Context> ctx;
    bool answered = false;
  };

  template <typename Which>
  void answer(const Which& which) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (which(i)) entries_[i].answered = true;
      }
    }
    cv_.notify_all();
  }

  using Run = std::function<State(std::size_t, const std::shared_ptr<Context>&)>;

  std::size_t countLocked(const std::vector<std::size_t>& indices, State state) const {
    return static_cast<std::size_t>(std::count_if(
        indices.begin(), indices.end(), [&](std::size_t i) { return entries_[i].state == state; }));
  }

  std::size_t push(PeerPoolShare& share, PeerID peer, Kind kind, Run run) {
    std::size_t index = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      index = entries_.size();
      entries_.emplace_back();
    }
    // The outcome shows as the share sends the answer: what a caller
    // sees of its request.
    share.Push(
        Context::NewWorkerThreadContext(Context::JB_SERVICE), peer, kind,
        [this, index, run = std::move(run)](const std::shared_ptr<Context>& ctx) {
          const State outcome = run(index, ctx);
          return [this, index, outcome] { end(index, outcome); };
        },
        [this, index](const std::exception_ptr&) { end(index, State::kRefused); });
    return index;
  }
  void end(std::size_t index, State outcome) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      entries_[index].state = outcome;
    }
    cv_.notify_all();
  }

  void show(std::size_t index, const std::shared_ptr<Context>& ctx) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      entries_[index].ctx = ctx;
      entries_[index].state = State::kWaiting;
    }
    cv_.notify_all();
  }

  State wait(std::size_t index, const std::shared_ptr<Context>& ctx,
             OutsideWait::Unnamed unnamed = OutsideWait::Unnamed::kAnotherThread) {
    // The wait is over, as its watcher hears, before the outcome shows.
    const OutsideWait outside(unnamed);
    show(index, ctx);
    std::unique_lock<std::mutex> lock(mutex_);
    const ScopedCancelWaiter cancel_wakes(ctx, &cv_, &mutex_);
    cv_.wait(lock, [&] { return entries_[index].answered || ctx->IsCanceled(); });
    return ctx->IsCanceled() ? State::kCancelled : State::kAnswered;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
};

class PeerPoolShareTest : public ::testing::Test {
 protected:
  ~PeerPoolShareTest() override {
    requests_.AnswerAll();
    EXPECT_TRUE(threads_->AwaitIdle());
  }

  // As the service starts its pool.
  std::shared_ptr<testing::FakePeerThreads> threads_ =
      std::make_shared<testing::FakePeerThreads>(2);
  Requests requests_;
  // The service clock's monotonic time, in nanoseconds.
  std::atomic<std::int64_t> now_{0};
  PeerPoolShare share_{threads_, [this] { return now_.load(); }, [] { return kOwnServer; }};
};

struct PastTheBound {
  const char* name;
  // Every peer of the crowd had a wait answered before, and waits again.
  bool earlier_waits_answered;
  // The peer of the crowd whose caller gives up before the newcomers
  // come; none when past the crowd.
  std::size_t given_up;
  // Peers whose waits begin once the crowd's fill the bound.
  std::size_t newcomers;
  // The crowd's waits cancelled to make room for them, longest first.
  std::vector<std::size_t> cancelled;
  // Where the crowd waits: its first own_server_waits at the service's own
  // key server, the others at crowd_origin (each at a server of its own
  // when null); the newcomers at newcomer_origin.
  std::size_t own_server_waits = 0;
  const char* crowd_origin = kSilentServer;
  const char* newcomer_origin = kSilentServer;
  // Whether each newcomer is held until one of the crowd's waits ends (the
  // test answers the crowd's first waits, one for each), rather than
  // taking the place of one of the crowd's.
  bool newcomers_held = false;
};

void PrintTo(const PastTheBound& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kCrowd = PeerPoolShare::kMaxOutsideWaits;

class PeerPoolShareBoundTest : public PeerPoolShareTest,
                               public ::testing::WithParamInterface<PastTheBound> {};

TEST_P(PeerPoolShareBoundTest, TheLongestWaitGivesWayAndAPlainRequestIsServed) {
  const PastTheBound& c = GetParam();
  const auto crowd_origin = [&](std::size_t p) -> std::string {
    if (p < c.own_server_waits) return kOwnServer;
    return c.crowd_origin ? c.crowd_origin : "https://silent-" + std::to_string(p) + ".test";
  };
  std::vector<std::size_t> crowd(kCrowd);
  for (std::size_t p = 0; p < kCrowd; ++p) {
    crowd[p] = requests_.PushWaiting(share_, p, crowd_origin(p));
    // One at a time, so that the order of the waits is the crowd's.
    ASSERT_TRUE(requests_.Await(crowd[p], State::kWaiting)) << p;
  }
  if (c.earlier_waits_answered) {
    for (std::size_t p = 0; p < kCrowd; ++p) {
      requests_.Answer(crowd[p]);
      ASSERT_TRUE(requests_.Await(crowd[p], State::kAnswered)) << p;
    }
    for (std::size_t p = 0; p < kCrowd; ++p) {
      crowd[p] = requests_.PushWaiting(share_, p, crowd_origin(p));
      ASSERT_TRUE(requests_.Await(crowd[p], State::kWaiting)) << p;
    }
  }
  if (c.given_up < kCrowd) {
    requests_.GiveUp(crowd[c.given_up]);
    ASSERT_TRUE(requests_.Await(crowd[c.given_up], State::kCancelled));
  }
  std::vector<std::size_t> newcomers;
  for (std::size_t n = 0; n < c.newcomers; ++n) {
    newcomers.push_back(requests_.PushWaiting(share_, kCrowd + n, c.newcomer_origin));
    if (c.newcomers_held) {
      requests_.Answer(crowd[n]);
      ASSERT_TRUE(requests_.Await(crowd[n], State::kAnswered)) << n;
    }
    // It waits once it runs, or once the wait it is held for ends: nothing
    // queues it behind the whole crowd, and it is not cut short.
    ASSERT_TRUE(requests_.Await(newcomers.back(), State::kWaiting)) << n;
  }
  for (const std::size_t p : c.cancelled) {
    EXPECT_TRUE(requests_.Await(crowd[p], State::kCancelled)) << p << " was not answered";
  }
  for (std::size_t p = 0; p < kCrowd; ++p) {
    const bool gave_way = std::find(c.cancelled.begin(), c.cancelled.end(), p) != c.cancelled.end();
    EXPECT_EQ(requests_.Cancelled(crowd[p]), gave_way || p == c.given_up) << p;
  }
  for (const std::size_t n : newcomers) EXPECT_FALSE(requests_.Cancelled(n));

  // The genuine caller's request needs no answer from outside: it runs
  // beside all the waits, and is answered.
  const std::size_t genuine = requests_.PushPlain(share_, 1000);
  EXPECT_TRUE(requests_.Await(genuine, State::kAnswered));
  EXPECT_EQ(threads_->Queued(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    PastTheBound, PeerPoolShareBoundTest,
    ::testing::Values(
        PastTheBound{"OnePeerPast", false, kCrowd, 1, {0}},
        PastTheBound{"TwoPeersPast", false, kCrowd, 2, {0, 1}},
        PastTheBound{"AtTheBound", false, kCrowd, 0, {}},
        PastTheBound{"WaitsAnsweredThenTakenAgain", true, kCrowd, 1, {0}},
        PastTheBound{"AGivenUpWaitFreesItsPlace", false, 3, 2, {0}},
        // Waits for another request's turn are at no
        // server: they give way alike.
        PastTheBound{"WaitsAtNoServer", false, kCrowd, 1, {0}, 0, "", ""},
        // One genuine wait at the service's own server, the longest,
        // outlasts a flood at one silent server...
        PastTheBound{"AnOwnServerWaitOutlastsAFlood", false, kCrowd, 2, {1, 2}, 1},
        // ...and at as many silent servers as there are waits.
        PastTheBound{
            "AnOwnServerWaitOutlastsAFloodAtManyServers", false, kCrowd, 2, {1, 2}, 1, nullptr},
        // Own-server waits among the crowd keep their places while the
        // others give way in turn.
        PastTheBound{"OwnServerWaitsKeepTheirPlaces", false, kCrowd, 3, {3, 4, 5}, 3},
        // A newcomer at the service's own server is served past a flood
        // elsewhere.
        PastTheBound{
            "ANewcomerAtTheOwnServer", false, kCrowd, 1, {0}, 0, kSilentServer, kOwnServer},
        // When every wait is at the service's own server, each ends with
        // its answer, so a wait the server takes its time over is never
        // cut short by a stream of quick ones; the newcomer is held, and
        // served once one of them ends.
        PastTheBound{
            "EveryWaitAtTheOwnServer", false, kCrowd, 2, {}, kCrowd, kOwnServer, kOwnServer, true},
        // A wait at another server, even an honest one, has
        // no place kept: its caller asks again.
        PastTheBound{"AWaitAtAnotherServerGivesWayAlike",
                     false,
                     kCrowd,
                     1,
                     {0},
                     0,
                     "https://honest.test",
                     kSilentServer}),
    [](const ::testing::TestParamInfo<PastTheBound>& info) {
      return std::string(info.param.name);
    });

// Past the bound, with every wait at the service's own key server: the
// newcomers held until those waits end.
class PeerPoolShareHoldTest : public PeerPoolShareTest {
 protected:
  // Peers 0 to kCrowd - 1 each wait at the service's own server.
  std::vector<std::size_t> FillWithOwnServerWaits(Kind kind = Kind::kOnAShadow) {
    std::vector<std::size_t> crowd;
    const std::size_t places =
        kind == Kind::kClaim ? PeerPoolShare::kMaxClaimPlaces : PeerPoolShare::kMaxOutsideWaits;
    for (std::size_t p = 0; p < places; ++p) {
      crowd.push_back(requests_.PushWaiting(share_, p, kOwnServer, nullptr, kind));
      EXPECT_TRUE(requests_.Await(crowd.back(), State::kWaiting)) << p;
    }
    return crowd;
  }

  static std::int64_t Seconds(int seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(seconds))
        .count();
  }
};

// How many requests came to a point of their work, which tests await.
class Arrivals {
 public:
  void Add() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
  }
  std::size_t Count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Waits for `count` arrivals, up to the fixtures' patience.
  bool AwaitAtLeast(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, testing::kPatience, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

// A held request whose caller's deadline passes is answered, cancelled,
// and leaves the place it was held for to the next one held.
TEST_F(PeerPoolShareHoldTest, AHeldRequestPastItsDeadlineIsAnsweredCancelled) {
  // The overdue request comes first, and begins its wait past the bound
  // once the crowd, which comes later, waits.
  std::promise<void> go;
  const std::shared_future<void> going = go.get_future().share();
  // The request's own: it may outlive a failed test's scope.
  const auto gone = std::make_shared<std::promise<void>>();
  std::future<void> went = gone->get_future();
  const std::size_t overdue =
      requests_.PushWaiting(share_, 500, kOwnServer, [going, gone](const auto&) {
        (void)going.wait_for(testing::kPatience);
        gone->set_value();
      });
  now_ = Seconds(5);
  const std::vector<std::size_t> crowd = FillWithOwnServerWaits();
  const std::size_t next = requests_.PushWaiting(share_, 501, kOwnServer);
  go.set_value();
  ASSERT_EQ(went.wait_for(testing::kPatience), std::future_status::ready);
  now_ = Seconds(10);
  share_.CancelOverdue();
  EXPECT_TRUE(requests_.Await(overdue, State::kCancelled));

  requests_.Answer(crowd.front());
  EXPECT_TRUE(requests_.Await(next, State::kWaiting));
  EXPECT_FALSE(requests_.Cancelled(next));
  for (std::size_t p = 1; p < kCrowd; ++p) EXPECT_FALSE(requests_.Cancelled(crowd[p])) << p;
}

// Each peer's requests run one at a time: a peer that sends many while
// its first is held waits for its first alone, and another peer's request
// held after it takes the next place.
TEST_F(PeerPoolShareHoldTest, AFloodFromOnePeerKeepsNoOtherPeerBehindAllOfIt) {
  const std::vector<std::size_t> crowd = FillWithOwnServerWaits();
  std::vector<std::size_t> flood;
  for (std::size_t n = 0; n < 8; ++n)
    flood.push_back(requests_.PushWaiting(share_, 500, kOwnServer));
  const std::size_t other = requests_.PushWaiting(share_, 501, kOwnServer);
  requests_.Answer(crowd[0]);
  requests_.Answer(crowd[1]);
  EXPECT_TRUE(requests_.Await(other, State::kWaiting));
  EXPECT_FALSE(requests_.Cancelled(other));
  EXPECT_TRUE(requests_.Await(flood.front(), State::kWaiting));
  EXPECT_EQ(requests_.Count(flood, State::kQueued), flood.size() - 1);
}

// Past the bound on those held on threads of their own, a newcomer's claim
// is held on a thread of those that could proceed rather than cancelled,
// until claims run on every thread they may take; later claims queue for
// one of those, in the order they came. Requests on shadows wait in the
// places no claim takes, and, with every one of those taken too, a plain
// request on a shadow runs at once on a thread no claim takes; every claim
// is served once the crowd's waits end.
TEST_F(PeerPoolShareHoldTest, PastTheHeldBoundClaimsTakeOnlyTheirOwnThreadsAndPlaces) {
  const std::vector<std::size_t> crowd = FillWithOwnServerWaits(Kind::kClaim);
  // The newcomers given a thread, counted as each is about to begin its
  // wait; the requests' own, as they may outlive a failed test's scope.
  constexpr std::size_t kThreaded =
      PeerPoolShare::kMaxClaimThreads - PeerPoolShare::kMaxClaimPlaces;
  constexpr std::size_t kQueued = 4;
  const auto begun = std::make_shared<Arrivals>();
  std::vector<std::size_t> newcomers;
  PeerID next_peer = crowd.size();
  for (std::size_t n = 0; n < kThreaded + kQueued; ++n) {
    newcomers.push_back(requests_.PushWaiting(
        share_, next_peer++, kOwnServer, [begun](const auto&) { begun->Add(); }, Kind::kClaim));
  }
  ASSERT_TRUE(begun->AwaitAtLeast(kThreaded));
  // The host's own answer is the first wait of a request on a shadow; it
  // answers in turn, so that none of these gives way to another.
  std::vector<std::size_t> on_shadows;
  for (std::size_t n = crowd.size(); n < PeerPoolShare::kMaxOutsideWaits; ++n) {
    on_shadows.push_back(requests_.PushWaiting(share_, next_peer++, kOwnServer));
    EXPECT_TRUE(requests_.Await(on_shadows.back(), State::kWaiting))
        << "a wait on a shadow was held behind claims";
  }
  const std::size_t plain = requests_.PushPlain(share_, next_peer++);
  EXPECT_TRUE(requests_.Await(plain, State::kAnswered)) << "a plain request queued behind claims";
  EXPECT_EQ(begun->Count(), kThreaded) << "a claim took a thread of the others";

  requests_.AnswerAll();
  EXPECT_TRUE(requests_.AwaitCount(on_shadows, State::kAnswered, on_shadows.size()));
  EXPECT_TRUE(requests_.AwaitCount(newcomers, State::kAnswered, newcomers.size()));
  EXPECT_EQ(requests_.Count(newcomers, State::kCancelled), 0U);
  EXPECT_LE(threads_->MostThreads(), PeerPoolShare::kMaxThreads + PeerPoolShare::kMaxOutsideWaits +
                                         PeerPoolShare::kMaxHeldWaits);
}

// What takes the places kept from claims: requests on shadows, each waiting
// for one who answers in turn.
struct KeptPlacesTakenBy {
  const char* name;
  bool waits_for_the_host;
};

void PrintTo(const KeptPlacesTakenBy& c, std::ostream* os) { *os << c.name; }

class PeerPoolShareKeptPlacesTest : public PeerPoolShareHoldTest,
                                    public ::testing::WithParamInterface<KeptPlacesTakenBy> {};

// Claims take every place they may, and requests on shadows every place
// kept from claims, each waiting for one who answers in turn. A further
// request's wait for the host's own answer is not held until one of those
// ends: the host answers each in turn, so it waits on the thread it runs
// on, taking no place, and the threads stay within their bound.
TEST_P(PeerPoolShareKeptPlacesTest, AWaitForTheHostIsNotHeldWhenEveryPlaceIsTaken) {
  const std::vector<std::size_t> claims = FillWithOwnServerWaits(Kind::kClaim);
  PeerID next_peer = claims.size();
  std::vector<std::size_t> kept;
  for (std::size_t n = claims.size(); n < PeerPoolShare::kMaxOutsideWaits; ++n) {
    kept.push_back(GetParam().waits_for_the_host
                       ? requests_.PushWaitingForTheHost(share_, next_peer++)
                       : requests_.PushWaiting(share_, next_peer++, kOwnServer));
    ASSERT_TRUE(requests_.Await(kept.back(), State::kWaiting));
  }
  std::vector<std::size_t> reads;
  for (std::size_t n = 0; n < PeerPoolShare::kMaxThreads / 2; ++n) {
    reads.push_back(requests_.PushWaitingForTheHost(share_, next_peer++));
    ASSERT_TRUE(requests_.Await(reads.back(), State::kWaiting))
        << n << ": a wait for the host was held behind waits that end in their turn";
  }
  const std::size_t plain = requests_.PushPlain(share_, next_peer++);
  EXPECT_TRUE(requests_.Await(plain, State::kAnswered));

  requests_.AnswerAll();
  EXPECT_TRUE(requests_.AwaitCount(reads, State::kAnswered, reads.size()));
  EXPECT_TRUE(requests_.AwaitCount(kept, State::kAnswered, kept.size()));
  EXPECT_TRUE(requests_.AwaitCount(claims, State::kAnswered, claims.size()));
  EXPECT_LE(threads_->MostThreads(), PeerPoolShare::kMaxThreads + PeerPoolShare::kMaxOutsideWaits +
                                         PeerPoolShare::kMaxHeldWaits);
}

// As above, with as many waits for the host beyond the places as requests
// that proceed run at once, none answered yet: a request that proceeds is
// still served, as it was while such waits were held on threads of their
// own.
TEST_F(PeerPoolShareHoldTest, APlainRequestRunsBesideAPoolOfWaitsForTheHostWithNoPlace) {
  const std::vector<std::size_t> claims = FillWithOwnServerWaits(Kind::kClaim);
  PeerID next_peer = claims.size();
  for (std::size_t n = claims.size(); n < PeerPoolShare::kMaxOutsideWaits; ++n) {
    ASSERT_TRUE(requests_.Await(requests_.PushWaitingForTheHost(share_, next_peer++),
                                State::kWaiting));
  }
  for (std::size_t n = 0; n < PeerPoolShare::kMaxThreads; ++n) {
    ASSERT_TRUE(requests_.Await(requests_.PushWaitingForTheHost(share_, next_peer++),
                                State::kWaiting));
  }
  const std::size_t plain = requests_.PushPlain(share_, next_peer++);
  EXPECT_TRUE(requests_.Await(plain, State::kAnswered))
      << "a request that proceeds queued behind waits for the host";
  EXPECT_LE(threads_->MostThreads(), PeerPoolShare::kMaxThreads + PeerPoolShare::kMaxOutsideWaits +
                                         PeerPoolShare::kMaxHeldWaits);
}

INSTANTIATE_TEST_SUITE_P(KeptPlaces, PeerPoolShareKeptPlacesTest,
                         ::testing::Values(KeptPlacesTakenBy{"ByWaitsForTheHost", true},
                                           KeptPlacesTakenBy{"ByWaitsAtTheOwnServer", false}),
                         [](const ::testing::TestParamInfo<KeptPlacesTakenBy>& info) {
                           return std::string(info.param.name);
                         });

// Claims held at the service's own server, which never answers, on every
// thread claims may take, and more queued for one of those: once their
// callers' deadline passes, every claim is answered, cancelled, those that
// never reached a thread too, and no peer is left with a request in hand.
TEST_F(PeerPoolShareHoldTest, EveryClaimOfAFloodAtASilentOwnServerIsAnsweredAtItsDeadline) {
  std::vector<std::size_t> claims = FillWithOwnServerWaits(Kind::kClaim);
  constexpr std::size_t kThreaded =
      PeerPoolShare::kMaxClaimThreads - PeerPoolShare::kMaxClaimPlaces;
  constexpr std::size_t kQueued = 4;
  const auto begun = std::make_shared<Arrivals>();
  PeerID next_peer = claims.size();
  for (std::size_t n = 0; n < kThreaded + kQueued; ++n) {
    claims.push_back(requests_.PushWaiting(
        share_, next_peer++, kOwnServer, [begun](const auto&) { begun->Add(); }, Kind::kClaim));
  }
  ASSERT_TRUE(begun->AwaitAtLeast(kThreaded));
  ASSERT_EQ(begun->Count(), kThreaded) << "a claim past the claims' threads was given one";

  now_ = Seconds(10);
  share_.CancelOverdue();
  EXPECT_TRUE(requests_.AwaitCount(claims, State::kCancelled, claims.size()))
      << requests_.Count(claims, State::kCancelled) << " of " << claims.size()
      << " claims answered";
  ASSERT_TRUE(threads_->AwaitIdle());
  share_.CancelOverdue();
  for (PeerID p = 0; p < next_peer; ++p) {
    EXPECT_TRUE(share_.Idle(p)) << "peer " << p << " still has a request in hand";
  }
}

// A flood of claims at a server that never answers fills every place claims
// may take, and renews each one that gives way: a claim at the service's
// own server takes the place of the flood's longest, and keeps it through
// the renewals until its answer comes.
TEST_F(PeerPoolShareHoldTest, AClaimAtTheOwnServerOutlastsARenewingClaimFloodElsewhere) {
  std::vector<std::size_t> flood;
  for (std::size_t p = 0; p < PeerPoolShare::kMaxClaimPlaces; ++p) {
    flood.push_back(requests_.PushWaiting(share_, p, kSilentServer, nullptr, Kind::kClaim));
    ASSERT_TRUE(requests_.Await(flood.back(), State::kWaiting)) << p;
  }
  const std::size_t genuine = requests_.PushWaiting(share_, 1000, kOwnServer, nullptr, Kind::kClaim);
  ASSERT_TRUE(requests_.Await(genuine, State::kWaiting));
  EXPECT_TRUE(requests_.Await(flood.front(), State::kCancelled));
  for (std::size_t n = 0; n < 2 * kCrowd; ++n) {
    const std::size_t renewed =
        requests_.PushWaiting(share_, 2000 + n, kSilentServer, nullptr, Kind::kClaim);
    ASSERT_TRUE(requests_.Await(renewed, State::kWaiting)) << n;
  }
  EXPECT_FALSE(requests_.Cancelled(genuine)) << "the flood's renewals cut the genuine claim short";
  requests_.Answer(genuine);
  EXPECT_TRUE(requests_.Await(genuine, State::kAnswered));
}

// A service that outlives many floods: rounds of a crowd at the service's
// own server with newcomers past the held bound, each peer number fresh,
// leave no peer's request in hand and give back every thread once idle,
// and each later flood is served as the first: as many queue for a thread,
// none is cancelled, never past the bound on threads.
TEST_F(PeerPoolShareHoldTest, RoundsOfFloodsPastTheHeldBoundGiveBackEveryThreadAndPeer) {
  constexpr std::size_t kThreaded = PeerPoolShare::kMaxHeldWaits + PeerPoolShare::kMaxThreads;
  constexpr std::size_t kQueued = 4;
  const std::size_t idle_threads = threads_->Threads();
  const auto round = [&](std::size_t r) {
    const PeerID first = 1000 * (r + 1);
    std::vector<std::size_t> everyone;
    for (std::size_t p = 0; p < kCrowd; ++p) {
      everyone.push_back(requests_.PushWaiting(share_, first + p, kOwnServer));
      ASSERT_TRUE(requests_.Await(everyone.back(), State::kWaiting)) << p;
    }
    const auto begun = std::make_shared<Arrivals>();
    for (std::size_t n = 0; n < kThreaded + kQueued; ++n) {
      everyone.push_back(requests_.PushWaiting(share_, first + kCrowd + n, kOwnServer,
                                               [begun](const auto&) { begun->Add(); }));
    }
    everyone.push_back(requests_.PushPlain(share_, first + kCrowd + kThreaded + kQueued));
    ASSERT_TRUE(begun->AwaitAtLeast(kThreaded));
    EXPECT_TRUE(threads_->AwaitQueued(kQueued + 1)) << "a newcomer was not held";
    requests_.AnswerAll();
    EXPECT_TRUE(requests_.AwaitCount(everyone, State::kAnswered, everyone.size()));
    ASSERT_TRUE(threads_->AwaitIdle());
    share_.CancelOverdue();
    for (PeerID p = first; p <= first + kCrowd + kThreaded + kQueued; ++p) {
      EXPECT_TRUE(share_.Idle(p)) << "peer " << p << " still has a request in hand";
    }
  };
  round(0);
  testing::RunNThen4NRounds(2, round, [&](std::size_t) {
    EXPECT_EQ(threads_->Threads(), idle_threads) << "threads not given back";
    EXPECT_LE(threads_->MostThreads(), PeerPoolShare::kMaxThreads +
                                           PeerPoolShare::kMaxOutsideWaits +
                                           PeerPoolShare::kMaxHeldWaits);
  });
}

// Where a request stands when the pool stops: behind its peer's running
// one, a claim queued for a claim's thread, or pushed after the stop.
enum class AtTheStop { kBehindItsPeersRequest, kQueuedForAClaimsThread, kPushedAfterIt };

struct StopCase {
  const char* name;
  AtTheStop at;
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << stop.name; }

class PeerPoolShareStopTest : public PeerPoolShareHoldTest,
                              public ::testing::WithParamInterface<StopCase> {};

// Once the pool has stopped, a request it never runs is answered all the
// same, refused, with every request its peer queued behind it; the requests
// running then end with their own answers, and the share keeps no request
// in hand (its check reports one at its end).
TEST_P(PeerPoolShareStopTest, EveryRequestThePoolNeverRunsIsRefused) {
  std::vector<std::size_t> running;
  std::vector<std::size_t> never_run;
  switch (GetParam().at) {
    case AtTheStop::kBehindItsPeersRequest:
      running.push_back(requests_.PushWaiting(share_, 1, kSilentServer));
      ASSERT_TRUE(requests_.Await(running.back(), State::kWaiting));
      never_run.push_back(requests_.PushPlain(share_, 1));
      never_run.push_back(requests_.PushWaiting(share_, 1, kSilentServer));
      break;
    case AtTheStop::kQueuedForAClaimsThread: {
      running = FillWithOwnServerWaits(Kind::kClaim);
      const auto begun = std::make_shared<Arrivals>();
      const std::size_t threaded = PeerPoolShare::kMaxClaimThreads - running.size();
      PeerID peer = running.size();
      for (std::size_t n = 0; n < threaded + 2; ++n) {
        const std::size_t claim = requests_.PushWaiting(
            share_, peer++, kOwnServer, [begun](const auto&) { begun->Add(); }, Kind::kClaim);
        (n < threaded ? running : never_run).push_back(claim);
      }
      ASSERT_TRUE(begun->AwaitAtLeast(threaded));
      // And a request queued behind a queued claim.
      never_run.push_back(requests_.PushPlain(share_, peer - 1));
      break;
    }
    case AtTheStop::kPushedAfterIt:
      break;
  }
  threads_->Stop();
  if (GetParam().at == AtTheStop::kPushedAfterIt) {
    never_run.push_back(requests_.PushPlain(share_, 1));
    never_run.push_back(requests_.PushWaiting(share_, 2, kOwnServer, nullptr, Kind::kClaim));
  }
  requests_.AnswerAll();
  EXPECT_TRUE(requests_.AwaitCount(running, State::kAnswered, running.size()));
  EXPECT_TRUE(requests_.AwaitCount(never_run, State::kRefused, never_run.size()));
  EXPECT_TRUE(threads_->AwaitIdle());
  for (PeerID peer = 0; peer < PeerPoolShare::kMaxClaimThreads + 2; ++peer) {
    EXPECT_TRUE(share_.Idle(peer)) << peer;
  }
}

INSTANTIATE_TEST_SUITE_P(
    WhenThePoolStops, PeerPoolShareStopTest,
    ::testing::Values(StopCase{"BehindItsPeersRequest", AtTheStop::kBehindItsPeersRequest},
                      StopCase{"QueuedForAClaimsThread", AtTheStop::kQueuedForAClaimsThread},
                      StopCase{"PushedAfterIt", AtTheStop::kPushedAfterIt}),
    [](const auto& info) { return std::string(info.param.name); });

// Threads that lose what they are given: a pool that takes a task and never
// runs it.
class LosingThreads final : public PeerThreads {
 public:
  bool Push(const std::shared_ptr<Context>&, Task) override { return true; }
  void GrowTo(std::size_t) override {}
  void ShrinkTo(std::size_t) override {}
};

// A share that goes with a request never answered, whichever way it was
// lost, reports it in test builds.
TEST(PeerPoolShareCheckTest, AShareGoingWithARequestNeverAnsweredIsReported) {
  const testing::KeptCheckFailures reports("never answered");
  {
    PeerPoolShare share{std::make_shared<LosingThreads>(), [] { return std::int64_t{0}; },
                        [] { return std::optional<std::string>(kOwnServer); }};
    share.Push(
        Context::NewWorkerThreadContext(Context::JB_SERVICE), 1, Kind::kOnAShadow,
        [](const std::shared_ptr<Context>&) { return PeerPoolShare::Answer(); },
        [](const std::exception_ptr&) {});
  }
  ASSERT_EQ(reports.failures().size(), 1U);
  EXPECT_NE(reports.failures().front().find("1 request(s) of 1 peer(s)"), std::string::npos)
      << reports.failures().front();
}

// What a peer's request may wait for besides a key server's answer, held
// by the test until it lets go. A cancel of the request ends the wait.
class Holder {
 public:
  virtual ~Holder() = default;
  virtual void Await(const std::shared_ptr<Context>& ctx) = 0;
  virtual void LetGo() = 0;
};

class AnUnansweredCall final : public Holder {
 public:
  void Await(const std::shared_ptr<Context>& ctx) override {
    (void)answer_.WaitForResolveAndGet(ctx, std::nullopt);
  }
  void LetGo() override { answer_.SetValue(1); }

 private:
  AsyncValue<int> answer_{g_systemClock, false};
};

class AHeldTurn final : public Holder {
 public:
  AHeldTurn() { turn_.lock(); }
  void Await(const std::shared_ptr<Context>& ctx) override {
    turn_.LockUnlessCanceled(*ctx);
    turn_.unlock();
  }
  void LetGo() override { turn_.unlock(); }

 private:
  WorkerOnlyMutex turn_;
};

class ALoadOfTheSameUser final : public Holder {
 public:
  ALoadOfTheSameUser() {
    (void)entry_.StartRequest(Context::NewWorkerThreadContext(Context::NONE), user_, running_);
  }
  void Await(const std::shared_ptr<Context>& ctx) override {
    (void)entry_.StartRequest(ctx, user_, running_);
    entry_.FinishRequest(nullptr);
  }
  void LetGo() override { entry_.FinishRequest(nullptr); }

 private:
  UserCacheEntry entry_{nullptr};
  const LoadUserArg user_{UserID("carol")};
  const std::function<bool()> running_ = [] { return false; };
};

class AnUnansweredSecretRead final : public Holder {
 public:
  void Await(const std::shared_ptr<Context>& ctx) override {
    std::future<void> answer;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      answers_.emplace_back();
      answer = answers_.back().get_future();
      if (let_go_) answers_.back().set_value();
    }
    (void)signal_.WaitFor(*g_systemClock, ctx, answer, std::chrono::hours(1));
  }
  void LetGo() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      let_go_ = true;
      for (std::promise<void>& answer : answers_) answer.set_value();
    }
    signal_.Notify();
  }

 private:
  HostAnswerSignal signal_;
  std::mutex mutex_;
  std::deque<std::promise<void>> answers_;
  bool let_go_ = false;
};

// A retry's pause, which only a cancel ends early: the test lets go by
// cancelling every pause still running.
class ARetryPause final : public Holder {
 public:
  void Await(const std::shared_ptr<Context>& ctx) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      pausing_.push_back(ctx);
      if (let_go_) ctx->Cancel();
    }
    PauseUnlessCanceled(ctx, *g_systemClock, std::chrono::hours(1));
  }
  void LetGo() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    let_go_ = true;
    for (const std::shared_ptr<Context>& ctx : pausing_) ctx->Cancel();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Context>> pausing_;
  bool let_go_ = false;
};

struct HeldBy {
  const char* name;
  std::function<std::unique_ptr<Holder>()> make;
};

void PrintTo(const HeldBy& c, std::ostream* os) { *os << c.name; }

class PeerPoolShareHeldTest : public PeerPoolShareTest,
                              public ::testing::WithParamInterface<HeldBy> {
 protected:
  ~PeerPoolShareHeldTest() override {
    holder_->LetGo();
    requests_.AnswerAll();
    EXPECT_TRUE(threads_->AwaitIdle());
  }

  const std::unique_ptr<Holder> holder_ = GetParam().make();
};

TEST_P(PeerPoolShareHeldTest, APeerIsServedWhileMoreThanThePoolWaitForWhatTheTestHolds) {
  // More peers than requests that proceed run at once: each of them waits,
  // and none holds a thread another needs.
  std::vector<std::size_t> held;
  for (std::size_t p = 0; p <= PeerPoolShare::kMaxThreads; ++p) {
    held.push_back(requests_.PushBody(share_, p, [this](const auto& ctx) { holder_->Await(ctx); }));
  }
  for (const std::size_t index : held) ASSERT_TRUE(requests_.Await(index, State::kWaiting));

  const std::size_t genuine = requests_.PushPlain(share_, 1000);
  EXPECT_TRUE(requests_.Await(genuine, State::kAnswered));

  // What waits is not stuck: a cancel ends it.
  requests_.GiveUp(held.front());
  EXPECT_TRUE(requests_.Await(held.front(), State::kCancelled));
}

INSTANTIATE_TEST_SUITE_P(
    HeldBy, PeerPoolShareHeldTest,
    ::testing::Values(
        HeldBy{"AnUnansweredCall", [] { return std::make_unique<AnUnansweredCall>(); }},
        HeldBy{"AHeldTurn", [] { return std::make_unique<AHeldTurn>(); }},
        HeldBy{"ALoadOfTheSameUser", [] { return std::make_unique<ALoadOfTheSameUser>(); }},
        HeldBy{"AnUnansweredSecretRead", [] { return std::make_unique<AnUnansweredSecretRead>(); }},
        HeldBy{"ARetryPause", [] { return std::make_unique<ARetryPause>(); }}),
    [](const ::testing::TestParamInfo<HeldBy>& info) { return std::string(info.param.name); });

// A peer that has its answer finds its request ended, however the request
// ended: nothing of it is still in hand to renew the peer's sign of life
// once the answer can have reached it, so that the idle time runs from the
// answer. A request queued behind keeps the peer busy until its own answer.
TEST_F(PeerPoolShareTest, APeerThatHasItsAnswerHasNoRequestInHand) {
  struct Ending {
    const char* name;
    std::function<std::size_t(Requests&, PeerPoolShare&, PeerID)> push;
    std::function<void(Requests&, std::size_t)> end;
    State state;
  };
  const std::vector<Ending> endings = {
      {"APlainRequest", [](Requests& r, PeerPoolShare& s, PeerID p) { return r.PushPlain(s, p); },
       [](Requests&, std::size_t) {}, State::kAnswered},
      {"AClaimAnswered",
       [](Requests& r, PeerPoolShare& s, PeerID p) {
         return r.PushWaiting(s, p, kOwnServer, nullptr, Kind::kClaim);
       },
       [](Requests& r, std::size_t i) { r.Answer(i); }, State::kAnswered},
      {"AWaitAnswered",
       [](Requests& r, PeerPoolShare& s, PeerID p) { return r.PushWaiting(s, p, kSilentServer); },
       [](Requests& r, std::size_t i) { r.Answer(i); }, State::kAnswered},
      {"AWaitItsCallerGaveUpOn",
       [](Requests& r, PeerPoolShare& s, PeerID p) { return r.PushWaiting(s, p, kSilentServer); },
       [](Requests& r, std::size_t i) {
         ASSERT_TRUE(r.Await(i, State::kWaiting));
         r.GiveUp(i);
       },
       State::kCancelled},
  };
  PeerID peer = 1;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const std::size_t first = ending.push(requests_, share_, peer);
    const std::size_t behind = requests_.PushWaiting(share_, peer, kSilentServer);
    ending.end(requests_, first);
    ASSERT_TRUE(requests_.Await(first, ending.state));
    EXPECT_FALSE(share_.Idle(peer)) << "the request queued behind is in hand";
    requests_.Answer(behind);
    ASSERT_TRUE(requests_.Await(behind, State::kAnswered));
    EXPECT_TRUE(share_.Idle(peer));
    ++peer;
  }
}

// A request cancelled to make room that goes on and waits once more (a
// path that carries on after its cancel) waits no longer: its wait ends at
// once. It takes no other wait's place, so one newcomer past the bound
// costs the crowd one wait, not each in turn.
TEST_F(PeerPoolShareTest, ARequestGoingOnAfterItGaveWayMakesNoOtherWaitGiveWay) {
  std::vector<std::size_t> crowd;
  for (std::size_t p = 0; p < kCrowd; ++p) {
    crowd.push_back(requests_.PushWaitingGoingOn(share_, p, kSilentServer));
    ASSERT_TRUE(requests_.Await(crowd.back(), State::kWaiting)) << p;
  }
  const std::size_t newcomer = requests_.PushWaiting(share_, kCrowd, kSilentServer);
  ASSERT_TRUE(requests_.Await(newcomer, State::kWaiting));
  // Its wait after the cancel has begun, and made whatever it made give
  // way, by the time its outcome shows.
  ASSERT_TRUE(requests_.Await(crowd.front(), State::kCancelled));
  EXPECT_FALSE(requests_.Cancelled(crowd[1]))
      << "the cancelled request's next wait cut another short";
  EXPECT_FALSE(requests_.Cancelled(newcomer));
}

// What one request takes and another waits for: a turn (the sign-in's, a
// poster's) or the load of a user another request runs.
class Turn {
 public:
  virtual ~Turn() = default;
  // Takes it, and keeps it until Release.
  virtual void Take(const std::shared_ptr<Context>& ctx) = 0;
  virtual void Release() = 0;
  // Waits for it, takes it and gives it back; throws once `ctx` is
  // cancelled.
  virtual void Await(const std::shared_ptr<Context>& ctx) {
    Take(ctx);
    Release();
  }
};

class AWorkerOnlyTurn final : public Turn {
 public:
  void Take(const std::shared_ptr<Context>& ctx) override { turn_.LockUnlessCanceled(*ctx); }
  void Release() override { turn_.unlock(); }

 private:
  WorkerOnlyMutex turn_;
};

class AUserLoad final : public Turn {
 public:
  void Take(const std::shared_ptr<Context>& ctx) override {
    (void)entry_.StartRequest(ctx, user_, [] { return false; });
  }
  void Release() override { entry_.FinishRequest(nullptr); }

 private:
  UserCacheEntry entry_{nullptr};
  const LoadUserArg user_{UserID("carol")};
};

// A rotation of a device key under way, which a read keyed with that key
// waits out.
class AKeyRotation final : public Turn {
 public:
  void Take(const std::shared_ptr<Context>&) override { rotation_.emplace(provider_); }
  void Release() override { rotation_.reset(); }
  void Await(const std::shared_ptr<Context>& ctx) override {
    (void)provider_.SettleRead(*ctx);
  }

 private:
  DeviceKeyProvider provider_{DeviceKey::KeyGen()};
  std::optional<DeviceKeyProvider::Rotation> rotation_;
};

struct TurnKind {
  const char* name;
  std::function<std::unique_ptr<Turn>()> make;
};

void PrintTo(const TurnKind& c, std::ostream* os) { *os << c.name; }

// A genuine request waits for a turn the holder took; a flood past the
// bound renews each of its waits that gives way.
struct BehindAHolder {
  const char* name;
  // Where the holder waits, holding the turn.
  const char* holder_origin;
  // The waiter waits behind a request that holds a second turn and waits
  // for the holder's.
  bool chain = false;
  // The holder's request ends, the turn still taken, before the flood.
  bool holder_ends = false;
  // The waiter is the holder's peer's next request, which runs once the
  // holder's has ended: a peer's requests run one at a time.
  bool same_peer = false;
  // Whether the waiters give way to the flood.
  bool give_way = false;
  // The holder takes the turn on a job it runs and waits for.
  bool on_a_job = false;
};

void PrintTo(const BehindAHolder& c, std::ostream* os) { *os << c.name; }

// Floods the share with waits at a silent server; each one that gives way
// is renewed, until every wait older than the flood's last kCrowd would
// have given way in turn.
void floodAtASilentServer(PeerPoolShare& share, Requests& requests) {
  for (std::size_t n = 0; n < 3 * kCrowd; ++n) {
    const std::size_t flooding = requests.PushWaiting(share, 1000 + n, kSilentServer);
    ASSERT_TRUE(requests.Await(flooding, State::kWaiting)) << n;
  }
}

class PeerPoolShareHolderTest
    : public PeerPoolShareTest,
      public ::testing::WithParamInterface<std::tuple<TurnKind, BehindAHolder>> {
 protected:
  ~PeerPoolShareHolderTest() override {
    first_->Release();
    requests_.AnswerAll();
    EXPECT_TRUE(threads_->AwaitIdle());
  }

  const std::unique_ptr<Turn> first_ = std::get<0>(GetParam()).make();
  const std::unique_ptr<Turn> second_ = std::get<0>(GetParam()).make();
};

TEST_P(PeerPoolShareHolderTest, AWaitBehindAHolderStandsAsItsHolderDoes) {
  const BehindAHolder& c = std::get<1>(GetParam());
  // The holder keeps the first turn until the test gives it back.
  const std::size_t holder =
      requests_.PushWaiting(share_, 1, c.holder_origin, [this, &c](const auto& ctx) {
        if (!c.on_a_job) {
          first_->Take(ctx);
          return;
        }
        Pipeliner jobs(ctx, 1);
        jobs.Run([this](const auto& job_ctx) { first_->Take(job_ctx); });
        jobs.Wait();
      });
  ASSERT_TRUE(requests_.Await(holder, State::kWaiting));
  std::vector<std::size_t> waiters;
  if (c.chain) {
    // The request's own: it may outlive a failed test's scope.
    const auto taken = std::make_shared<std::promise<void>>();
    std::future<void> second_taken = taken->get_future();
    waiters.push_back(requests_.PushBody(share_, 2, [this, taken](const auto& ctx) {
      second_->Take(ctx);
      taken->set_value();
      first_->Await(ctx);
      second_->Release();
    }));
    ASSERT_EQ(second_taken.wait_for(testing::kPatience), std::future_status::ready);
    waiters.push_back(
        requests_.PushBody(share_, 3, [this](const auto& ctx) { second_->Await(ctx); }));
  } else {
    if (c.same_peer) requests_.Answer(holder);
    waiters.push_back(requests_.PushBody(share_, c.same_peer ? 1 : 2,
                                         [this](const auto& ctx) { first_->Await(ctx); }));
  }
  for (const std::size_t waiter : waiters) ASSERT_TRUE(requests_.Await(waiter, State::kWaiting));
  if (c.holder_ends) {
    requests_.Answer(holder);
    // The peer's next request runs once the holder's has ended.
    ASSERT_TRUE(requests_.Await(requests_.PushPlain(share_, 1), State::kAnswered));
  }

  floodAtASilentServer(share_, requests_);
  if (::testing::Test::HasFatalFailure()) return;
  bool cut_short = false;
  for (const std::size_t waiter : waiters) {
    const bool cancelled = requests_.Cancelled(waiter);
    EXPECT_EQ(cancelled, c.give_way) << waiter;
    cut_short = cut_short || cancelled;
  }
  if (cut_short) return;
  first_->Release();
  EXPECT_TRUE(requests_.AwaitCount(waiters, State::kAnswered, waiters.size()));
}

INSTANTIATE_TEST_SUITE_P(
    BehindAHolder, PeerPoolShareHolderTest,
    ::testing::Combine(
        ::testing::Values(
            TurnKind{"AWorkerOnlyTurn", [] { return std::make_unique<AWorkerOnlyTurn>(); }},
            TurnKind{"AUserLoad", [] { return std::make_unique<AUserLoad>(); }},
            TurnKind{"AKeyRotation", [] { return std::make_unique<AKeyRotation>(); }}),
        ::testing::Values(
            BehindAHolder{"AHolderAtTheOwnServer", kOwnServer},
            BehindAHolder{"AChainOfTwo", kOwnServer, true},
            BehindAHolder{.name = "AHolderOnAPipelinerJob",
                          .holder_origin = kOwnServer,
                          .on_a_job = true},
            // Its standing goes back to its own: a wait at no server.
            BehindAHolder{"TheHolderEnds", kOwnServer, false, true, false, true},
            BehindAHolder{"TheHolderIsTheSamePeersEarlierRequest", kOwnServer, false, false, true,
                          true},
            BehindAHolder{"TheHolderIsTheFlood", kSilentServer, false, false, false, true})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A claim of a stored device waits for its removal, which runs in a task on
// the host's own thread: it stands as a wait for the host does, and a flood
// at a silent server cuts it short no more than one.
TEST_F(PeerPoolShareTest, AClaimBehindARemovalOnTheHostsThreadOutlastsAFlood) {
  // The claim's own: it may outlive a failed test's scope.
  const auto in_use = std::make_shared<StoredDevicesInUse>([] { return LiveStoredDevices{}; });
  std::promise<void> removing;
  std::promise<void> let_go;
  std::thread host([&, done = let_go.get_future()] {
    const PublicCall call;
    in_use->WhileUnclaimed([&](const LiveStoredDevices&) {
      removing.set_value();
      done.wait();
    });
  });
  // The removal's own end, whatever the row found.
  struct Removed {
    std::promise<void>& let_go;
    std::thread& host;
    ~Removed() {
      let_go.set_value();
      host.join();
    }
  } removed{let_go, host};
  ASSERT_EQ(removing.get_future().wait_for(testing::kPatience), std::future_status::ready);
  const std::size_t claim =
      requests_.PushBody(share_, 2, [in_use](const auto& ctx) { (void)in_use->Claim(*ctx); });
  ASSERT_TRUE(requests_.Await(claim, State::kWaiting));

  floodAtASilentServer(share_, requests_);
  EXPECT_FALSE(requests_.Cancelled(claim)) << "the claim gave way to the flood";
}

// Each context a request's work may wait with, on its own thread or on a
// job's it waits for, and whether the request's cancels reach it: its own,
// a job's and a clone that follows one of them do; a fresh context or a
// plain Clone, with a canceler of its own, do not, and a wait on one is
// reported.
struct WaitContext {
  const char* name;
  std::function<void(const std::shared_ptr<Context>&, WorkerOnlyMutex&)> wait;
  bool reported;
};

void PrintTo(const WaitContext& c, std::ostream* os) { *os << c.name; }

class PeerPoolShareWaitCheckTest : public PeerPoolShareTest,
                                   public ::testing::WithParamInterface<WaitContext> {
 protected:
  // Makes the row's wait in a request and then outside one, where nothing
  // is checked: the checks whose text holds `marker` report it once when
  // the row says so, else never.
  void expectReportedAsTheRowSays(const char* marker) {
    const testing::KeptCheckFailures reports(marker);
    WorkerOnlyMutex turn;
    const std::size_t request = requests_.PushBody(
        share_, 1, [&](const std::shared_ptr<Context>& ctx) { GetParam().wait(ctx, turn); });
    EXPECT_TRUE(requests_.Await(request, State::kAnswered));
    GetParam().wait(Context::NewWorkerThreadContext(Context::JB_SERVICE), turn);
    EXPECT_EQ(reports.failures().size(), GetParam().reported ? 1u : 0u);
  }
};

class PeerPoolShareContextTest : public PeerPoolShareWaitCheckTest {};

TEST_P(PeerPoolShareContextTest, AWaitOnAContextTheRequestsCancelsDoNotReachIsReported) {
  expectReportedAsTheRowSays("a peer's request waited on a context");
}

void lockOnce(Context& ctx, WorkerOnlyMutex& turn) {
  turn.LockUnlessCanceled(ctx);
  turn.unlock();
}

// Runs `job` on a thread of its own, with a context of its own that
// follows `ctx`, and waits for it.
void onAJob(const std::shared_ptr<Context>& ctx,
            const std::function<void(const std::shared_ptr<Context>&)>& job) {
  Pipeliner jobs(ctx, 1);
  jobs.Run(job);
  jobs.Wait();
}

INSTANTIATE_TEST_SUITE_P(
    EachContext, PeerPoolShareContextTest,
    ::testing::Values(WaitContext{"TheRequests",
                                  [](const auto& ctx, auto& turn) { lockOnce(*ctx, turn); }, false},
                      WaitContext{"AKeyedCloneOfIt",
                                  [](const auto& ctx, auto& turn) {
                                    const KeyedWorkerClone keyed(ctx, DeviceKey::KeyGen());
                                    lockOnce(*keyed.get(), turn);
                                  },
                                  false},
                      WaitContext{"APlainClone",
                                  [](const auto& ctx, auto& turn) {
                                    lockOnce(*ctx->CloneToWorker(), turn);
                                  },
                                  true},
                      WaitContext{"AFreshOne",
                                  [](const auto&, auto& turn) {
                                    lockOnce(*Context::NewWorkerThreadContext(Context::JB_SERVICE),
                                             turn);
                                  },
                                  true},
                      WaitContext{"AKeyedCloneOfAFreshOne",
                                  [](const auto&, auto& turn) {
                                    const KeyedWorkerClone keyed(
                                        Context::NewWorkerThreadContext(Context::JB_SERVICE),
                                        DeviceKey::KeyGen());
                                    lockOnce(*keyed.get(), turn);
                                  },
                                  true},
                      WaitContext{"AJobsOwn",
                                  [](const auto& ctx, auto& turn) {
                                    onAJob(ctx, [&](const auto& job) { lockOnce(*job, turn); });
                                  },
                                  false},
                      WaitContext{"AKeyedCloneOfItOnAJob",
                                  [](const auto& ctx, auto& turn) {
                                    const KeyedWorkerClone keyed(ctx, DeviceKey::KeyGen());
                                    onAJob(ctx, [&](const auto&) { lockOnce(*keyed.get(), turn); });
                                  },
                                  false},
                      WaitContext{"AKeyedCloneMadeOnAJob",
                                  [](const auto& ctx, auto& turn) {
                                    onAJob(ctx, [&](const auto& job) {
                                      const KeyedWorkerClone keyed(job, DeviceKey::KeyGen());
                                      lockOnce(*keyed.get(), turn);
                                    });
                                  },
                                  false},
                      WaitContext{"APlainCloneOnAJob",
                                  [](const auto& ctx, auto& turn) {
                                    onAJob(ctx, [&](const auto& job) {
                                      lockOnce(*job->CloneToWorker(), turn);
                                    });
                                  },
                                  true},
                      WaitContext{"AFreshOneOnAJob",
                                  [](const auto& ctx, auto& turn) {
                                    onAJob(ctx, [&](const auto&) {
                                      lockOnce(
                                          *Context::NewWorkerThreadContext(Context::JB_SERVICE),
                                          turn);
                                    });
                                  },
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each way a request's work may move to another thread while the request
// waits for it, and whether the move hands the work over: a wait there on
// the request's context, or on one that follows it, stands as the request's
// own when it does, and is reported when it does not.
class PeerPoolShareHandoffTest : public PeerPoolShareWaitCheckTest {};

TEST_P(PeerPoolShareHandoffTest, AWaitOnAThreadTheRequestsWorkWasNotHandedToIsReported) {
  expectReportedAsTheRowSays("a peer's request's work");
}

// Runs `work` on a library thread of its own and waits for it; the thread
// takes up the caller's work when `handed_over`.
void onAThread(bool handed_over, const std::function<void()>& work) {
  Thread thread("elsewhere", [handed_over, &work, caller = CallersWorkHandoff()] {
    std::optional<CallersWorkHandoff::Join> join;
    if (handed_over) join.emplace(caller);
    work();
  });
  thread.join();
}

// A pool of the library's, one thread of its own.
class APool {
 public:
  APool() { pool_.Start("elsewhere"); }
  ~APool() { pool_.Stop(); }
  WorkerThreadPool& get() { return pool_; }

 private:
  testing::RecordingLogger logger_;
  testing::RecordingJexoAppService app_;
  testing::InMemorySecretStore store_;
  Manager manager_{&app_, &store_};
  WorkerThreadPool pool_{&logger_, &manager_, Context::JB_SERVICE, 1};
};

using PoolWork = std::function<void(const std::shared_ptr<Context>&)>;

// Queues `work` on a pool with `ctx`, as a task or on a helper thread, and
// waits for it: what no pusher does, so that the row's wait is made before
// the request ends.
void onAPoolTask(const std::shared_ptr<Context>& ctx, const PoolWork& work) {
  APool pool;
  pool.get().PushTask(ctx, work).get();
}

void onAPoolHelper(const std::shared_ptr<Context>& ctx, const PoolWork& work) {
  APool pool;
  pool.get().joinHelperThread(pool.get().PushThread(ctx, work));
}

INSTANTIATE_TEST_SUITE_P(
    EachMove, PeerPoolShareHandoffTest,
    ::testing::Values(WaitContext{"APipelinerJob",
                                  [](const auto& ctx, auto& turn) {
                                    onAJob(ctx, [&](const auto& job) { lockOnce(*job, turn); });
                                  },
                                  false},
                      WaitContext{"AThreadThatTakesUpTheWork",
                                  [](const auto& ctx, auto& turn) {
                                    onAThread(true, [&] { lockOnce(*ctx, turn); });
                                  },
                                  false},
                      WaitContext{"AThreadThatDoesNot",
                                  [](const auto& ctx, auto& turn) {
                                    onAThread(false, [&] { lockOnce(*ctx, turn); });
                                  },
                                  true},
                      WaitContext{"AThreadThatDoesNotOnAKeyedClone",
                                  [](const auto& ctx, auto& turn) {
                                    const KeyedWorkerClone keyed(ctx, DeviceKey::KeyGen());
                                    onAThread(false, [&] { lockOnce(*keyed.get(), turn); });
                                  },
                                  true},
                      WaitContext{"APoolTask",
                                  [](const auto& ctx, auto& turn) {
                                    onAPoolTask(ctx,
                                                [&](const auto& task) { lockOnce(*task, turn); });
                                  },
                                  true},
                      WaitContext{"APoolTaskOnAKeyedClone",
                                  [](const auto& ctx, auto& turn) {
                                    const KeyedWorkerClone keyed(ctx, DeviceKey::KeyGen());
                                    onAPoolTask(keyed.get(),
                                                [&](const auto& task) { lockOnce(*task, turn); });
                                  },
                                  true},
                      WaitContext{"APoolsHelperThread",
                                  [](const auto& ctx, auto& turn) {
                                    onAPoolHelper(ctx,
                                                  [&](const auto& task) { lockOnce(*task, turn); });
                                  },
                                  true},
                      // Posted after the request, as no part of it.
                      WaitContext{"ATelemetryEvent",
                                  [](const auto& ctx, auto&) {
                                    testing::TestUserContext user;
                                    user.InstallTelemetry();
                                    user.gctx.GetTelemetry()->QueueGuestRetrySuccess(
                                        ctx, UserID("user-1"));
                                  },
                                  false},
                      WaitContext{"APoolTaskOnAContextOfItsOwn",
                                  [](const auto&, auto& turn) {
                                    onAPoolTask(
                                        Context::NewWorkerThreadContext(Context::JB_SERVICE),
                                        [&](const auto& task) { lockOnce(*task, turn); });
                                  },
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// Where a flood's waits are: at one server, at a server of their own each
// (empty: at one server each), or for what another request holds.
struct FloodAt {
  const char* name;
  const char* origin;
  bool server_each = false;

  std::string Origin(std::size_t n) const {
    return server_each ? "https://silent-" + std::to_string(n) + ".test" : origin;
  }
};

void PrintTo(const FloodAt& c, std::ostream* os) { *os << c.name; }

class PeerPoolShareFloodTest : public PeerPoolShareTest,
                               public ::testing::WithParamInterface<FloodAt> {};

// A genuine request waiting for the host's own answer (a secret-store
// read) is answered by the host, as one waiting at the service's own key
// server is by that server. A flood that renews each wait that gives way
// with a fresh one takes the flood's own places in turn: none of its waits
// makes the host's answer give way.
TEST_P(PeerPoolShareFloodTest, AWaitForTheHostsAnswerOutlastsARenewingFlood) {
  const FloodAt& c = GetParam();
  std::vector<std::size_t> flood;
  for (std::size_t p = 0; p < kCrowd; ++p) {
    flood.push_back(requests_.PushWaiting(share_, p, c.Origin(p)));
    ASSERT_TRUE(requests_.Await(flood.back(), State::kWaiting)) << p;
  }
  AnUnansweredSecretRead read;
  const std::size_t genuine =
      requests_.PushBody(share_, 1000, [&read](const auto& ctx) { read.Await(ctx); });
  // Its wait, the one past the bound, made the flood's longest give way.
  ASSERT_TRUE(requests_.Await(flood.front(), State::kCancelled));
  for (std::size_t n = 0; n < 2 * kCrowd; ++n) {
    const std::size_t renewed = requests_.PushWaiting(share_, 2000 + n, c.Origin(kCrowd + n));
    ASSERT_TRUE(requests_.Await(renewed, State::kWaiting)) << n;
  }
  const bool cut_short = requests_.Cancelled(genuine);
  read.LetGo();
  // Ended either way before the read it waits on goes.
  EXPECT_TRUE(requests_.Await(genuine, cut_short ? State::kCancelled : State::kAnswered));
  EXPECT_FALSE(cut_short) << "the flood's renewals cut the wait for the host's answer short";
}

INSTANTIATE_TEST_SUITE_P(FloodAt, PeerPoolShareFloodTest,
                         ::testing::Values(FloodAt{"OneSilentServer", kSilentServer},
                                           FloodAt{"ASilentServerEach", "", true},
                                           FloodAt{"WhatAnotherRequestHolds", ""}),
                         [](const ::testing::TestParamInfo<FloodAt>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace jexobase
