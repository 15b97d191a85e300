#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "core/context.h"

namespace jexobase {

// Registers a waiter's condition variable and mutex with a Context's
// cancellation for the waiter's scope, so that a Cancel wakes the wait, and
// removes them on every way out of it. Made and destroyed with the mutex
// held or not, as the Canceler allows either.
class ScopedCancelWaiter {
 public:
  ScopedCancelWaiter(std::shared_ptr<Context> const& ctx, std::condition_variable* cv,
                     std::mutex* mutex)
      : ctx_(ctx), index_(ctx->AddCancelCVWaiter(cv, mutex)) {}
  ~ScopedCancelWaiter() { ctx_->RemoveCancelCVWaiter(index_); }
  ScopedCancelWaiter(ScopedCancelWaiter const&) = delete;
  ScopedCancelWaiter& operator=(ScopedCancelWaiter const&) = delete;

 private:
  std::shared_ptr<Context> const& ctx_;
  std::size_t index_;
};

}  // namespace jexobase
