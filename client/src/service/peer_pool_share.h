#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace jexobase {

class Context;
class WorkerThreadPool;

// The peers' share of the pool that serves their requests: one peer's
// requests run one at a time, in the order they came, on one thread of the
// pool at most, and the pool grows to a thread for each peer with work in
// hand, up to kMaxThreads. A peer whose requests wait (on a key server of
// its own that never answers, or behind a flood of its own) holds no more
// than its own thread, so that however many such peers there are, up to
// that bound, the other peers' requests run at once. A request still
// running past its caller's deadline is cancelled, so that its wait ends
// and the peer's next request runs; one that reaches the pool past it runs
// cancelled, and answers so at once.
class PeerPoolShare {
 public:
  using PeerID = std::uint64_t;
  using Work = std::function<void(const std::shared_ptr<Context>&)>;
  // Nanoseconds on the UTC scale of the service's clock.
  using Now = std::function<std::int64_t()>;

  // How long a peer waits for an answer to its request.
  static constexpr std::chrono::seconds kCallerDeadline{10};
  // How many threads the pool grows to: as many peers are served at once.
  // Past it, a peer's request waits for a thread, at most until a held one
  // reaches its caller's deadline.
  static constexpr std::size_t kMaxThreads = 16;

  // The pool must outlive the share's queued work.
  PeerPoolShare(std::shared_ptr<WorkerThreadPool> pool, Now now);
  PeerPoolShare(const PeerPoolShare&) = delete;
  PeerPoolShare& operator=(const PeerPoolShare&) = delete;

  // Queues `work` behind the peer's earlier requests; it runs with a worker
  // clone of `ctx`. After the pool stops it is dropped, and so is what the
  // peer queued behind it.
  void Push(const std::shared_ptr<Context>& ctx, PeerID peer, Work work);
  // Cancels every running request whose caller's deadline has passed.
  void CancelOverdue();
  // Whether none of the peer's requests is queued or running.
  bool Idle(PeerID peer);

 private:
  struct Queued {
    std::shared_ptr<Context> ctx;
    Work work;
    std::int64_t deadline = 0;
    // The worker context the request runs with, once it runs.
    std::shared_ptr<Context> running;
  };

  // Hands the peer's first queued work to the pool; under mutex_.
  void startLocked(PeerID peer, const Queued& next);
  // The worker context of the peer's first request, which now runs:
  // cancelled when the caller's deadline has passed.
  void running(PeerID peer, const std::shared_ptr<Context>& task_ctx);
  // The peer's running work has ended: its next one starts.
  void finished(PeerID peer);

  std::shared_ptr<WorkerThreadPool> pool_;
  const Now now_;
  std::mutex mutex_;
  // Each peer's requests, the running one first; a peer is absent while it
  // has none.
  std::map<PeerID, std::deque<Queued>> queues_;
};

}  // namespace jexobase
