#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace jexobase {

class Context;
class WorkerThreadPool;

// The threads the peers' requests run on: a first-in, first-out queue of
// tasks, served by as many threads as it was last grown or shrunk to.
class PeerThreads {
 public:
  using Task = std::function<void(const std::shared_ptr<Context>&)>;

  virtual ~PeerThreads() = default;
  // Queues `task` to run with a worker clone of `ctx`: false once the
  // threads have stopped, when it is dropped and never runs.
  [[nodiscard]] virtual bool Push(const std::shared_ptr<Context>& ctx, Task task) = 0;
  // Starts threads until there are `count`.
  virtual void GrowTo(std::size_t count) = 0;
  // Ends idle threads until there are `count`, never fewer than there were
  // at the start. Not from one of the threads.
  virtual void ShrinkTo(std::size_t count) = 0;
};

// The threads of `pool`, which must outlive the tasks pushed.
std::shared_ptr<PeerThreads> PeerThreadsOf(std::shared_ptr<WorkerThreadPool> pool);

}  // namespace jexobase
