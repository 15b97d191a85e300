#include "identity/dispatched_jobs.h"

#include <utility>

#include "core/clock.h"
#include "core/context.h"

namespace jexobase::identity {

DispatchedJobs::DispatchedJobs(IClock& clock, std::shared_ptr<Context> ctx)
    : clock_(clock), ctx_(std::move(ctx)), cancel_waiter_(ctx_->AddCancelCVWaiter(&cv_, &mutex_)) {}

DispatchedJobs::~DispatchedJobs() { ctx_->RemoveCancelCVWaiter(cancel_waiter_); }

void DispatchedJobs::Added(const Key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_.insert(key);
  added_.insert(key);
}

void DispatchedJobs::Verified(const Key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  verified_.insert(key);
}

std::vector<DispatchedJobs::Key> DispatchedJobs::Unverified() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Key> unverified;
  for (const Key& key : added_) {
    if (verified_.count(key) == 0) unverified.push_back(key);
  }
  return unverified;
}

void DispatchedJobs::Ended(const Key& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(key);
  }
  clock_.cond_notify_all(&cv_);
}

std::vector<DispatchedJobs::Key> DispatchedJobs::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool settled = clock_.cond_wait_for(
      &cv_, lock, timeout, [this] { return running_.empty() || ctx_->IsCanceled(); });
  if (settled) return {};
  return {running_.begin(), running_.end()};
}

}  // namespace jexobase::identity
