#include "runtime/bounded_context.h"

#include <cstdint>

#include "core/clock.h"
#include "core/library_thread.h"

namespace jexobase {

BoundedContext::BoundedContext(const std::shared_ptr<Context>& ctx, IClock& clock,
                               std::chrono::nanoseconds bound)
    : parent_(ctx),
      clone_(ctx->Clone()),
      callback_name_("bounded context " + std::to_string(reinterpret_cast<std::uintptr_t>(this))),
      follower_(*ctx, *clone_),
      clock_(clock) {
  parent_->AddCancelCallback(callback_name_, [clone = clone_] { clone->Cancel(); });
  // A callback added after a cancellation would only run on the next one.
  if (parent_->IsCanceled()) clone_->Cancel();
  watch_ = LibraryThread::Start(LibraryThread::Role::kJoinedByATakeDown,
                                [this, bound] { watch(bound); });
}

BoundedContext::~BoundedContext() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    over_ = true;
    clock_.cond_notify_all(&cv_);
  }
  watch_.join();
  parent_->RemoveCancelCallback(callback_name_);
}

bool BoundedContext::Passed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return passed_;
}

void BoundedContext::watch(std::chrono::nanoseconds bound) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (clock_.cond_wait_for(&cv_, lock, bound, [this] { return over_; })) return;
    passed_ = true;
  }
  // Outside the lock: the clone's cancel callbacks may reach far.
  clone_->Cancel();
}

}  // namespace jexobase
