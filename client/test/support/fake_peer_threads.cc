/*
 * Runs each task on a new thread of its own, with at most threads_ tasks busy at once and the rest
 * waiting in queue_. Push, GrowTo and the end of a task call startLocked, so a free slot goes to
 * the oldest queued task. One mutex guards the counts, the queue and the started threads, and
 * changed_ wakes the waiting methods to look again.
 */
#include "support/fake_peer_threads.h"

#include <algorithm>

#include "core/context.h"
#include "support/patience.h"

namespace jexobase::testing {

FakePeerThreads::FakePeerThreads(std::size_t starting)
    : starting_(starting), threads_(starting), most_threads_(starting) {}

FakePeerThreads::~FakePeerThreads() {
  // Joining happens with the mutex released, because an ending task takes it to give up its slot.
  // A task being joined may itself push another, so the rounds repeat until no thread was started
  // since the last one.
  for (;;) {
    std::vector<std::thread> started;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.clear();
      started.swap(started_);
    }
    if (started.empty()) return;
    for (std::thread& thread : started) thread.join();
  }
}

bool FakePeerThreads::Push(const std::shared_ptr<Context>& ctx, Task task) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return false;
  queue_.emplace_back(ctx->CloneToWorker(), std::move(task));
  startLocked();
  changed_.notify_all();
  return true;
}

void FakePeerThreads::Stop() {
  const std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
}

void FakePeerThreads::GrowTo(std::size_t count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  threads_ = std::max(threads_, count);
  most_threads_ = std::max(most_threads_, threads_);
  startLocked();
  changed_.notify_all();
}

// With starting_ 2, threads_ 8 and busy_ 5, a count of 3 leaves 5 threads.
void FakePeerThreads::ShrinkTo(std::size_t count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Only idle threads end.
  threads_ = std::min(threads_, std::max({count, starting_, busy_}));
}

std::size_t FakePeerThreads::Queued() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::size_t FakePeerThreads::MostThreads() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return most_threads_;
}

std::size_t FakePeerThreads::Threads() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

bool FakePeerThreads::AwaitQueued(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return queue_.size() == count; });
}

bool FakePeerThreads::AwaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kPatience, [this] { return busy_ == 0 && queue_.empty(); });
}

void FakePeerThreads::startLocked() {
  while (busy_ < threads_ && !queue_.empty()) {
    auto [ctx, task] = std::move(queue_.front());
    queue_.pop_front();
    // Counted here rather than in the new thread, so the loop's own condition sees the slot as
    // taken.
    ++busy_;
    started_.emplace_back([this, ctx = std::move(ctx), task = std::move(task)] {
      task(ctx);
      const std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
      startLocked();
      changed_.notify_all();
    });
  }
}

}  // namespace jexobase::testing
