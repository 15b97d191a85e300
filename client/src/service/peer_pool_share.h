#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace jexobase {

class Context;
class PeerThreads;

// The peers' share of the pool that serves their requests: one peer's
// requests run one at a time, in the order they came, on one thread of the
// pool at most. A request that waits for an answer from outside (a key
// server's answer through the host, which a peer's own server may never
// give) or for what another request holds (the sign-in's turn, a load of
// the same user) does no work meanwhile, and counts against no peer: the pool grows
// so that up to kMaxThreads requests that can proceed run at once beside
// those that wait. Across all peers at most kMaxOutsideWaits requests wait
// at once; past it, the one that has waited longest is cancelled, so that
// however many peer numbers one process connects under, a fresh request
// always runs and is answered at its own pace. A wait at the service's own
// key server or for the host's own answer (a secret-store read) never gives
// way to a wait elsewhere: each of those answers, so the waits that pile up
// are waits at servers a peer chose, and no flood of those cuts short a
// request the service's own server or its host serves. A wait for what
// another running request holds stands as that request does (or as its
// holder does, while it waits behind another in turn): it keeps its place
// while its holder runs or waits at one who answers, and gives way only
// with its holder, so that no flood cuts short a request waiting behind a
// genuine one; once its holder has ended, it is a wait at no server. When
// no wait can give way, a wait that begins past the bound is held: it
// takes the place the first wait to end leaves, those held longest first,
// so that each wait ends with its answer and a newcomer is served in turn.
// A wait for the host itself is never held (the host answers each in turn,
// so holding it behind others gains nothing): with no room made it waits
// taking no place, on the thread it runs on, counted as a held one is, so
// that unanswered reads at the host take no thread a request that proceeds
// needs. A held request keeps the thread it runs on, and is never cancelled
// for want of room: past kMaxHeldWaits, each held one (or waiting for the
// host with no place) takes the thread of a request that could proceed, so that the threads stay bounded however
// many peer numbers flood the service. Only a claim can be made by a peer
// of no standing, as often as it likes, to wait at the service's own
// server: claims take at most kMaxClaimPlaces places, so that a request on
// a shadow finds a place (its wait at the host, or at a server that
// answers, is never held behind a flood of claims), and run on at most
// kMaxClaimThreads threads, and past them a
// claim waits for one of theirs, in the order it came, so that the threads
// of the others are never all held and a request on a shadow runs at once
// however many claims flood the service. A request still running near its
// caller's deadline is cancelled, so that its wait (or its hold) ends and
// the peer's next request runs; one that reaches the pool past it runs
// cancelled, and answers so at once. Every request pushed is answered: one
// the pool refuses once it has stopped is refused as cancelled, with every
// request its peer queued behind it, so that no caller waits for an answer
// nobody will make. Threads no request needs any more are given back at the
// next CancelOverdue.
class PeerPoolShare {
 public:
  using PeerID = std::uint64_t;
  // What a request's work hands back: the sending of its answer, which the
  // share carries out as the request ends, in one locked step. A peer that
  // has its answer finds its request ended, so that nothing of it renews the
  // peer's sign of life after the answer (see Idle).
  using Answer = std::function<void()>;
  using Work = std::function<Answer(const std::shared_ptr<Context>&)>;
  // Answers a request that never runs with `error`; called without the
  // share's lock, on the thread that found the pool stopped.
  using Refuse = std::function<void(std::exception_ptr error)>;
  // Nanoseconds of the service clock's monotonic time: a step of the civil
  // clock moves no deadline.
  using Now = std::function<std::int64_t()>;
  // The address of the service's own key server, none while it has none.
  using OwnServer = std::function<std::optional<std::string>()>;

  // How long a peer waits for an answer to its request.
  static constexpr std::chrono::seconds kCallerDeadline{10};
  // How long before the caller's deadline a request still running is
  // cancelled: the caller counts its time in whole seconds, and may give up
  // up to a second early.
  static constexpr std::chrono::seconds kCancelAhead{1};
  // How many requests that can proceed run at once.
  static constexpr std::size_t kMaxThreads = 16;
  // How many requests wait for an answer from outside at once, across all
  // peers.
  static constexpr std::size_t kMaxOutsideWaits = 32;
  // How many waits past that bound are held for a place on threads of
  // their own; those held beyond it take threads of the kMaxThreads.
  static constexpr std::size_t kMaxHeldWaits = 16;
  // How many of those places claims may take at once: the others are kept
  // for requests on a shadow, whose waits (a read from the host's own
  // secret store first) would otherwise be held behind a flood of claims,
  // on the threads claims leave to the others.
  static constexpr std::size_t kMaxClaimPlaces = kMaxOutsideWaits - kMaxThreads / 2;
  // How many claims run at once: as many as may wait in their places and be
  // held, and half the threads of requests that could proceed. The other
  // half is never taken by a claim.
  static constexpr std::size_t kMaxClaimThreads = kMaxClaimPlaces + kMaxHeldWaits + kMaxThreads / 2;

  // What a request is to the share. A claim names the user its peer runs
  // as, which the named server has still to prove: any peer can make one
  // wait at the service's own server. Any other request acts on the shadow
  // a proven claim set up, and waits only where that shadow's user is
  // served.
  enum class Kind { kClaim, kOnAShadow };

  // The threads must outlive the share's queued work.
  PeerPoolShare(std::shared_ptr<PeerThreads> pool, Now now, OwnServer own_server);
  // Test builds report a request still in hand: one never answered.
  ~PeerPoolShare();
  PeerPoolShare(const PeerPoolShare&) = delete;
  PeerPoolShare& operator=(const PeerPoolShare&) = delete;

  // Queues `work` behind the peer's earlier requests; it runs with a worker
  // clone of `ctx`. When the pool has stopped before it runs, `refuse`
  // answers it instead, and so is every request the peer queued behind it.
  void Push(const std::shared_ptr<Context>& ctx, PeerID peer, Kind kind, Work work,
            Refuse refuse);
  // Cancels every running request whose deadline has passed, and gives
  // back the idle threads no request needs. From the service's own thread,
  // never one of the pool's.
  void CancelOverdue();
  // Whether none of the peer's requests is queued or running. A request
  // whose answer was sent is no longer running.
  bool Idle(PeerID peer);

 private:
  class RequestWatcher;

  struct Queued {
    std::shared_ptr<Context> ctx;
    Kind kind = Kind::kOnAShadow;
    Work work;
    Refuse refuse;
    std::int64_t deadline = 0;
    // The worker context the request runs with, and the number of the
    // watch its thread runs under, once it runs.
    std::shared_ptr<Context> running;
    std::uint64_t watch = 0;
    // While the request waits for an answer from outside: when that wait
    // began, in the order of all waits; 0 otherwise.
    std::uint64_t waiting_since = 0;
    // Whether that wait is for one who answers: the service's own key
    // server, or the host itself.
    bool answered_in_turn = false;
    // Whether it takes no place: cancelled to make room for a newer wait,
    // or already when it began.
    bool giving_way = false;
    // Whether it is a wait for the host that found no place and was not
    // held: it takes a thread of its own, as a held wait does.
    bool unplaced = false;
    // While it waits for what another request holds: the watch of the
    // holder's thread; 0 otherwise.
    std::uint64_t holder = 0;
  };

  // Hands the peer's first queued work to the pool, or, for a claim past
  // kMaxClaimThreads, queues it for a claim's thread; under mutex_.
  void startLocked(PeerID peer, const Queued& next);
  // Hands the work to the pool; under mutex_. Once the pool has stopped,
  // refuses it and the rest of the peer's queue instead (refuseLocked).
  void handLocked(PeerID peer, const Queued& next);
  // The pool refused the peer's first request: it and every request queued
  // behind it are taken off the share, to be refused once the lock is let
  // go (answerRefused), and a claim's thread goes to the next claim. Under
  // mutex_.
  void refuseLocked(PeerID peer);
  // Refuses what refuseLocked took off; without mutex_.
  void answerRefused();
  // A claim's thread is free: the claim queued longest for one takes it.
  // Under mutex_.
  void claimThreadFreedLocked();
  // The threads the requests handed to the pool need: one for each that
  // waits, one for each held or waiting for the host with no place up to
  // kMaxHeldWaits, and up to kMaxThreads for the others and those past it.
  // Under mutex_.
  std::size_t threadsNeededLocked() const;
  // The worker context of the peer's first request, which now runs under
  // the watch numbered `watch`: cancelled when its deadline has passed.
  void running(PeerID peer, const std::shared_ptr<Context>& task_ctx, std::uint64_t watch);
  // The peer's running request begins or ends a wait for an answer from
  // outside, from `origin` or the host, or for what `holder` holds (see
  // OutsideWaitWatcher).
  void waitBegins(PeerID peer, const std::string& origin, bool for_the_host, std::uint64_t holder);
  void waitEnds(PeerID peer);
  // The places the waits take: those of the waits not giving way. Under
  // mutex_.
  std::size_t placesTakenLocked() const;
  // The places claims' waits take. Under mutex_.
  std::size_t claimPlacesLocked() const;
  // Whether a place is free for the waiter: one of all, and for a claim one
  // of those claims may take. Under mutex_.
  bool placeFreeLocked(const Queued& waiter) const;
  // The waiter takes a place, the newest. Under mutex_.
  void takePlaceLocked(Queued& waiter);
  // Makes room if it can for the peer's running request, whose wait begins
  // past the bound, and, when `hold`, holds it until a place is its own:
  // false when the request is cancelled, else true, with no place when none
  // was free and it was not held. With `lock` held on entry and on return,
  // though not throughout.
  bool awaitPlaceLocked(std::unique_lock<std::mutex>& lock, PeerID peer, Queued& waiter,
                        bool hold);
  // The request whose standing the wait stands on: the request running
  // under the watch it waits behind, and so on while that one waits behind
  // another; the waiter itself when it waits behind none that runs. Under
  // mutex_.
  const Queued& standingLocked(const Queued& waiter) const;
  // Makes the longest wait not answered in turn and behind no running
  // request give way, with every wait that stands on it, and gives the
  // places to the requests held longest: the contexts to cancel, none when
  // every wait is answered in turn or behind another. For a claim held
  // while claims take every place they may, only a claim's wait gives way.
  // Under mutex_.
  std::vector<std::shared_ptr<Context>> makeRoomLocked(const Queued& waiter);
  // Gives the free places to the requests held longest that may take
  // them. Under mutex_.
  void admitHeldLocked();
  // The peer's running work has ended: its answer is sent, and its next
  // request starts.
  void finished(PeerID peer, const Answer& answer);

  std::shared_ptr<PeerThreads> pool_;
  const Now now_;
  const OwnServer own_server_;
  std::mutex mutex_;
  // Each peer's requests, the running one first; a peer is absent while it
  // has none.
  std::map<PeerID, std::deque<Queued>> queues_;
  // Requests waiting for an answer from outside, those of them cancelled to
  // make room, and the count that orders the waits.
  std::size_t waiting_ = 0;
  std::size_t giving_way_ = 0;
  std::uint64_t waits_ = 0;
  // The peers whose running requests are held for a place, in the order
  // they came, and the signal of a place given or a cancel.
  std::deque<PeerID> held_;
  std::condition_variable placed_;
  // The running requests waiting for the host with no place.
  std::size_t unplaced_ = 0;
  // The claims handed to the pool and not yet ended, and the peers whose
  // first request is a claim queued for a claim's thread, in the order they
  // came.
  std::size_t claims_running_ = 0;
  std::deque<PeerID> claims_queued_;
  // Requests the pool refused, to be answered without the lock.
  std::vector<Refuse> refused_;
};

}  // namespace jexobase
