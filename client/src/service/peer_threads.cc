#include "service/peer_threads.h"

#include <utility>

#include "runtime/worker_thread_pool.h"

namespace jexobase {

namespace {

class WorkerPoolThreads final : public PeerThreads {
 public:
  explicit WorkerPoolThreads(std::shared_ptr<WorkerThreadPool> pool) : pool_(std::move(pool)) {}

  void Push(const std::shared_ptr<Context>& ctx, Task task) override {
    // Nobody waits for the task; a stopped pool drops it.
    (void)pool_->PushTask(ctx, task);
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
