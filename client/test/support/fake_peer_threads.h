#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "service/peer_threads.h"

namespace jexobase::testing {

// Threads for the peers' share that behave as a worker pool does: tasks
// queue first in, first out, and as many run at once, each on a thread of
// its own, as the threads were last grown or shrunk to, never fewer than
// at the start. A test sees which tasks still queue for want of a thread.
class FakePeerThreads final : public PeerThreads {
 public:
  explicit FakePeerThreads(std::size_t starting);
  // Joins every task's thread: the tasks must end by themselves.
  ~FakePeerThreads() override;

  bool Push(const std::shared_ptr<Context>& ctx, Task task) override;
  void GrowTo(std::size_t count) override;
  void ShrinkTo(std::size_t count) override;

  // As the pool stops: every later Push is refused. Tasks queued already
  // still run.
  void Stop();
  // Tasks pushed that have not started.
  std::size_t Queued() const;
  // The most threads there were at once.
  std::size_t MostThreads() const;
  // The threads there are now, as last grown or shrunk to.
  std::size_t Threads() const;
  // Waits until `count` tasks queue for want of a thread, up to the
  // fixtures' patience; false when they do not.
  bool AwaitQueued(std::size_t count);
  // Waits until no task runs or queues, up to the fixtures' patience; false
  // when some still do.
  bool AwaitIdle();

 private:
  // Starts queued tasks while a thread is free; under mutex_.
  void startLocked();

  const std::size_t starting_;
  mutable std::mutex mutex_;
  // A task queued, started or ended.
  std::condition_variable changed_;
  std::size_t threads_;
  std::size_t most_threads_;
  std::size_t busy_ = 0;
  bool stopped_ = false;
  std::deque<std::pair<std::shared_ptr<Context>, Task>> queue_;
  std::vector<std::thread> started_;
};

}  // namespace jexobase::testing
