#include "service/peer_pool_share.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/check_report.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/outside_wait.h"
#include "core/request_context_check.h"
#include "core/scoped_cancel_waiter.h"
#include "service/peer_threads.h"

namespace jexobase {

namespace {

#ifdef JEXOBASE_ANSWERED_REQUESTS_CHECK
constexpr bool kAnsweredRequestsCheck = true;
#else
constexpr bool kAnsweredRequestsCheck = false;
#endif

}  // namespace

// Tells the share when the peer's running request waits for an answer
// from outside, and when that wait ends.
class PeerPoolShare::RequestWatcher final : public OutsideWaitWatcher {
 public:
  RequestWatcher(PeerPoolShare& share, PeerID peer) : share_(share), peer_(peer) {}
  void WaitBegins(const std::string& origin, bool for_the_host, std::uint64_t holder) override {
    share_.waitBegins(peer_, origin, for_the_host, holder);
  }
  void WaitEnds() override { share_.waitEnds(peer_); }

 private:
  PeerPoolShare& share_;
  const PeerID peer_;
};

PeerPoolShare::PeerPoolShare(std::shared_ptr<PeerThreads> pool, Now now, OwnServer own_server)
    : pool_(std::move(pool)), now_(std::move(now)), own_server_(std::move(own_server)) {}

PeerPoolShare::~PeerPoolShare() {
  if (!kAnsweredRequestsCheck || queues_.empty()) return;
  std::size_t requests = 0;
  for (const auto& [peer, queue] : queues_) requests += queue.size();
  ReportFailedCheck("the peers' pool share went with " + std::to_string(requests) +
                    " request(s) of " + std::to_string(queues_.size()) +
                    " peer(s) never answered");
}

void PeerPoolShare::Push(const std::shared_ptr<Context>& ctx, PeerID peer, Kind kind, Work work,
                         Refuse refuse) {
  const std::int64_t deadline =
      now_() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(kCallerDeadline - kCancelAhead).count();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Queued>& queue = queues_[peer];
    queue.push_back({ctx, kind, std::move(work), std::move(refuse), deadline, nullptr});
    if (queue.size() == 1) startLocked(peer, queue.front());
  }
  answerRefused();
}

void PeerPoolShare::CancelOverdue() {
  const std::int64_t now = now_();
  std::vector<std::shared_ptr<Context>> overdue;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [peer, queue] : queues_) {
      const Queued& first = queue.front();
      if (first.running && first.deadline <= now) overdue.push_back(first.running);
    }
    // Under the lock, so that no request is handed to the pool meanwhile:
    // only idle threads end, and as many stay as the requests in hand need.
    pool_->ShrinkTo(threadsNeededLocked());
  }
  // A cancel may call the host (a request's cancel notice): without the
  // lock.
  for (const std::shared_ptr<Context>& ctx : overdue) ctx->Cancel();
}

bool PeerPoolShare::Idle(PeerID peer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return queues_.find(peer) == queues_.end();
}

std::size_t PeerPoolShare::threadsNeededLocked() const {
  return std::min(queues_.size() - claims_queued_.size(),
                  kMaxThreads + waiting_ + std::min(held_.size() + unplaced_, kMaxHeldWaits));
}

void PeerPoolShare::startLocked(PeerID peer, const Queued& next) {
  if (next.kind == Kind::kClaim) {
    if (claims_running_ >= kMaxClaimThreads) {
      claims_queued_.push_back(peer);
      return;
    }
    ++claims_running_;
  }
  handLocked(peer, next);
}

void PeerPoolShare::claimThreadFreedLocked() {
  --claims_running_;
  if (claims_queued_.empty()) return;
  const PeerID peer = claims_queued_.front();
  claims_queued_.pop_front();
  ++claims_running_;
  handLocked(peer, queues_.at(peer).front());
}

void PeerPoolShare::handLocked(PeerID peer, const Queued& next) {
  // Every peer with work in hand has a thread to run it on, within the
  // bound: no peer's request waits for another peer's.
  pool_->GrowTo(threadsNeededLocked());
  const bool queued = pool_->Push(next.ctx, [this, peer, work = next.work](
                                                const std::shared_ptr<Context>& task_ctx) {
    RequestWatcher watcher(*this, peer);
    const OutsideWaitWatch watch(&watcher);
    running(peer, task_ctx, watch.Number());
    Answer answer;
    try {
      const RequestContextScope request(*task_ctx);
      answer = work(task_ctx);
    } catch (...) {
      // The work answers its own failures; the peer's
      // next request runs all the same.
    }
    finished(peer, answer);
  });
  if (!queued) refuseLocked(peer);
}

void PeerPoolShare::refuseLocked(PeerID peer) {
  const auto found = queues_.find(peer);
  const bool claim = found->second.front().kind == Kind::kClaim;
  for (Queued& request : found->second) refused_.push_back(std::move(request.refuse));
  queues_.erase(found);
  // The refused claim held a claim's thread: the next claim queued for one
  // is handed on, and refused in turn.
  if (claim) claimThreadFreedLocked();
}

void PeerPoolShare::answerRefused() {
  std::vector<Refuse> refused;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    refused.swap(refused_);
  }
  // As a request the pool takes up after it stopped answers: cancelled.
  for (const Refuse& refuse : refused) {
    refuse(std::make_exception_ptr(ContextCanceledException()));
  }
}

void PeerPoolShare::running(PeerID peer, const std::shared_ptr<Context>& task_ctx,
                            std::uint64_t watch) {
  const std::int64_t now = now_();
  bool overdue = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = queues_.find(peer);
    if (found == queues_.end()) return;
    Queued& first = found->second.front();
    first.running = task_ctx;
    first.watch = watch;
    overdue = first.deadline <= now;
  }
  // Past its deadline already: it runs cancelled, and answers so.
  if (overdue) task_ctx->Cancel();
}

void PeerPoolShare::waitBegins(PeerID peer, const std::string& origin, bool for_the_host,
                               std::uint64_t holder) {
  const bool answered_in_turn = for_the_host || (!origin.empty() && origin == own_server_());
  std::shared_ptr<Context> giving_way_ctx;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto found = queues_.find(peer);
    if (found == queues_.end()) return;
    Queued& waiter = found->second.front();
    waiter.answered_in_turn = answered_in_turn;
    waiter.holder = holder;
    // Cancelled already (it gave way, or its caller gave up), and going on:
    // its cancel ends this wait at once, so it takes no other wait's place.
    bool gives_way = waiter.running && waiter.running->IsCanceled();
    if (!gives_way && standingLocked(waiter).giving_way) {
      // Behind a request that gives way: it gives way with it.
      gives_way = true;
      giving_way_ctx = waiter.running;
    }
    bool placed = true;
    if (!gives_way && !placeFreeLocked(waiter)) {
      // The host answers each wait in turn: one for it is not held behind
      // waits that end in theirs, and with no room made it takes no place.
      gives_way = !awaitPlaceLocked(lock, peer, waiter, !for_the_host);
      placed = gives_way || waiter.waiting_since != 0;
    }
    if (placed && waiter.waiting_since == 0) takePlaceLocked(waiter);
    if (!placed) {
      waiter.unplaced = true;
      ++unplaced_;
    }
    if (gives_way) {
      waiter.giving_way = true;
      ++giving_way_;
    }
    // The thread waits: another runs what can proceed meanwhile.
    pool_->GrowTo(threadsNeededLocked());
  }
  // Without the lock: a cancel may call the host.
  if (giving_way_ctx) giving_way_ctx->Cancel();
}

std::size_t PeerPoolShare::placesTakenLocked() const { return waiting_ - giving_way_; }

std::size_t PeerPoolShare::claimPlacesLocked() const {
  std::size_t taken = 0;
  for (const auto& [peer, queue] : queues_) {
    const Queued& first = queue.front();
    if (first.kind == Kind::kClaim && first.waiting_since != 0 && !first.giving_way) ++taken;
  }
  return taken;
}

bool PeerPoolShare::placeFreeLocked(const Queued& waiter) const {
  if (placesTakenLocked() >= kMaxOutsideWaits) return false;
  return waiter.kind != Kind::kClaim || claimPlacesLocked() < kMaxClaimPlaces;
}

void PeerPoolShare::takePlaceLocked(Queued& waiter) {
  waiter.waiting_since = ++waits_;
  ++waiting_;
}

bool PeerPoolShare::awaitPlaceLocked(std::unique_lock<std::mutex>& lock, PeerID peer,
                                     Queued& waiter, bool hold) {
  held_.push_back(peer);
  const std::vector<std::shared_ptr<Context>> yielding = makeRoomLocked(waiter);
  // The held request keeps its thread: another runs what can proceed,
  // within the bound on threads.
  pool_->GrowTo(threadsNeededLocked());
  if (!yielding.empty()) {
    // Without the lock: a cancel may call the host.
    lock.unlock();
    for (const std::shared_ptr<Context>& ctx : yielding) ctx->Cancel();
    lock.lock();
  }
  if (hold) {
    const ScopedCancelWaiter cancel_wakes(waiter.running, &placed_, &mutex_);
    placed_.wait(lock, [&] { return waiter.waiting_since != 0 || waiter.running->IsCanceled(); });
  }
  if (waiter.waiting_since != 0) return true;
  held_.erase(std::find(held_.begin(), held_.end(), peer));
  // Cancelled (its caller's deadline passed, or the pool stops): it goes
  // on to a wait its cancel ends at once.
  return !waiter.running->IsCanceled();
}

const PeerPoolShare::Queued& PeerPoolShare::standingLocked(const Queued& waiter) const {
  const Queued* standing = &waiter;
  // Each step is to another request in hand: a longer chain is a cycle,
  // which ends where it began.
  for (std::size_t step = 0; standing->holder != 0 && step < queues_.size(); ++step) {
    const Queued* holder = nullptr;
    for (const auto& [peer, queue] : queues_) {
      const Queued& first = queue.front();
      if (first.running && first.watch == standing->holder) holder = &first;
    }
    if (holder == nullptr) break;
    standing = holder;
  }
  return *standing;
}

std::vector<std::shared_ptr<Context>> PeerPoolShare::makeRoomLocked(const Queued& waiter) {
  // Room among all places would not do for a claim held by the claims'
  // own bound.
  const bool claims_only = waiter.kind == Kind::kClaim && claimPlacesLocked() >= kMaxClaimPlaces;
  const Queued* longest = nullptr;
  for (const auto& [peer, queue] : queues_) {
    const Queued& first = queue.front();
    if (first.waiting_since == 0 || first.giving_way || first.answered_in_turn) continue;
    if (claims_only && first.kind != Kind::kClaim) continue;
    if (&standingLocked(first) != &first) continue;
    if (!longest || first.waiting_since < longest->waiting_since) longest = &first;
  }
  std::vector<std::shared_ptr<Context>> yielding;
  if (!longest) return yielding;
  for (auto& [peer, queue] : queues_) {
    Queued& first = queue.front();
    if (first.waiting_since == 0 || first.giving_way || &standingLocked(first) != longest) continue;
    first.giving_way = true;
    ++giving_way_;
    yielding.push_back(first.running);
  }
  admitHeldLocked();
  return yielding;
}

void PeerPoolShare::admitHeldLocked() {
  bool admitted = false;
  // A claim held by the claims' own bound keeps its turn, and the requests
  // on a shadow held behind it take the places kept for them.
  for (auto next = held_.begin(); next != held_.end() && placesTakenLocked() < kMaxOutsideWaits;) {
    Queued& held = queues_.at(*next).front();
    if (!placeFreeLocked(held)) {
      ++next;
      continue;
    }
    takePlaceLocked(held);
    next = held_.erase(next);
    admitted = true;
  }
  if (admitted) placed_.notify_all();
}

void PeerPoolShare::waitEnds(PeerID peer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = queues_.find(peer);
  if (found == queues_.end()) return;
  Queued& first = found->second.front();
  first.answered_in_turn = false;
  first.holder = 0;
  if (first.unplaced) {
    first.unplaced = false;
    --unplaced_;
  }
  if (first.waiting_since == 0) return;
  first.waiting_since = 0;
  --waiting_;
  if (first.giving_way) {
    first.giving_way = false;
    --giving_way_;
  }
  admitHeldLocked();
}

void PeerPoolShare::finished(PeerID peer, const Answer& answer) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Sent under the lock: until the request leaves the queue below, no
    // heartbeat finds the peer idle (its bundle, which the answer goes
    // through, stays), and none finds it still in hand once its answer can
    // have gone out.
    if (answer) {
      try {
        answer();
      } catch (...) {
        // A failed send (an answer that cannot be framed) is logged where it
        // failed; the peer's next request runs all the same.
      }
    }
    const auto found = queues_.find(peer);
    if (found == queues_.end()) return;
    std::deque<Queued>& queue = found->second;
    const bool claim = queue.front().kind == Kind::kClaim;
    queue.pop_front();
    if (queue.empty()) queues_.erase(found);
    // A claim that came earlier takes the thread before the peer's next.
    if (claim) claimThreadFreedLocked();
    const auto rest = queues_.find(peer);
    if (rest != queues_.end()) startLocked(peer, rest->second.front());
  }
  answerRefused();
}

}  // namespace jexobase
