/*
 * Counts the tasks pushed to a Manager and wakes a test that waits for a given total.
 */
#include "support/push_signalling_manager.h"

#include "core/clock.h"

namespace jexobase::testing {

void PushSignallingManager::PushTask(std::shared_ptr<Context> const& ctx,
                                     std::unique_ptr<Task>&& task) {
  // Queue first, count second, so a woken waiter finds the task already handed to the queue.
  Manager::PushTask(ctx, std::move(task));
  counted();
}

void PushSignallingManager::PushFrontTask(std::shared_ptr<Context> const& ctx,
                                          std::unique_ptr<Task>&& task) {
  Manager::PushFrontTask(ctx, std::move(task));
  counted();
}

void PushSignallingManager::counted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++pushes_;
  g_systemClock->cond_notify_all(&pushed_);
}

bool PushSignallingManager::WaitForPushes(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count never goes down, so pushes made before the wait count too: after 2, waiting for 3
  // needs one more.
  return g_systemClock->cond_wait_for(&pushed_, lock, limit, [&] { return pushes_ >= n; });
}

std::size_t PushSignallingManager::pushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushes_;
}

}  // namespace jexobase::testing
