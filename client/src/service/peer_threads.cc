#include "service/peer_threads.h"

#include <chrono>
#include <future>
#include <utility>

#include "runtime/worker_thread_pool.h"

namespace jexobase {

namespace {

class WorkerPoolThreads final : public PeerThreads {
 public:
  explicit WorkerPoolThreads(std::shared_ptr<WorkerThreadPool> pool) : pool_(std::move(pool)) {}

  bool Push(const std::shared_ptr<Context>& ctx, Task task) override {
    // A stopped pool refuses the task with a future failed at once; one it
    // queued is ready only once the task has run, and the share's tasks
    // never throw. Nobody waits for the task.
    std::future<void> queued = pool_->PushTask(ctx, task);
    if (queued.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
    try {
      queued.get();
      return true;
    } catch (...) {
      return false;
    }
  }
  void GrowTo(std::size_t count) override { pool_->GrowTo(count); }
  void ShrinkTo(std::size_t count) override { pool_->ShrinkTo(count); }

 private:
  const std::shared_ptr<WorkerThreadPool> pool_;
};

}  // namespace

std::shared_ptr<PeerThreads> PeerThreadsOf(std::shared_ptr<WorkerThreadPool> pool) {
  return std::make_shared<WorkerPoolThreads>(std::move(pool));
}

}  // namespace jexobase
