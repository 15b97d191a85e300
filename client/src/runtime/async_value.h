#pragma once

// A one-shot result slot: one thread resolves it, once, with a value or an
// exception; any number of readers block until it is resolved, until their
// deadline passes or until their own Context is cancelled. What resolves a
// slot is the host, a peer or work waiting for them, none of which the
// library controls: no reader waits longer than the slot's longest wait,
// whatever deadline it names. Producers see the
// AsyncValueWriter side, consumers the AsyncValueReader side; both usually
// hold the same AsyncValue through std::shared_ptr.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async_value_timeout_error.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/host_wait_check.h"
#include "core/internal_error.h"
#include "core/outside_wait.h"
#include "core/own_copy.h"
#include "core/request_context_check.h"
#include "core/scoped_cancel_waiter.h"

namespace jexobase {

template <typename T>
class AsyncValueReader {
 public:
  virtual ~AsyncValueReader() = default;

  // Whether a value or an exception is stored; looks at no context.
  virtual bool IsResolved() const = 0;
  // A value is stored and ctx is not cancelled.
  virtual bool HasValue(std::shared_ptr<Context> const& ctx) const = 0;
  // ctx is cancelled, or an exception is stored.
  virtual bool HasException(std::shared_ptr<Context> const& ctx) const = 0;

  // Blocks until the slot is resolved, the time-out has passed on the slot's
  // clock (the slot's longest wait when none is given, or a longer one), or
  // ctx is cancelled. Returns the value, or throws:
  // a copy of the stored exception, of its class, ContextCanceledException,
  // AsyncValueTimeoutError, or InternalError 1 / 133 for a wait from a
  // main-thread Context on a slot that refuses those. The reference stays
  // valid while the reader is held.
  virtual T const& WaitForResolveAndGet(
      std::shared_ptr<Context> const& ctx,
      std::optional<std::chrono::nanoseconds> const& timeout) const = 0;
  virtual T const& WaitForResolveAndGet(std::shared_ptr<Context> const& ctx,
                                        std::chrono::nanoseconds const& timeout) const = 0;
};

template <typename T>
class AsyncValueWriter {
 public:
  virtual ~AsyncValueWriter() = default;

  // Resolve the slot and wake every reader. A second resolution, of either
  // kind, throws InternalError 1 / 28 and leaves the first in place.
  virtual void SetValue(T const& value) = 0;
  virtual void SetException(std::exception_ptr const& error) = 0;
};

template <typename T>
class AsyncValue : public AsyncValueReader<T>, public AsyncValueWriter<T> {
 public:
  // Far past any one exchange with a server and the retries of the work
  // that makes a slot's value: the longest a reader waits unless the slot
  // names another.
  static constexpr std::chrono::nanoseconds kLongestWait = std::chrono::minutes(10);

  // The clock is not owned; it decides when deadlines pass. With
  // refuse_main_thread_wait set, a wait from a main-thread Context throws.
  AsyncValue(IClock* clock, bool refuse_main_thread_wait,
             std::chrono::nanoseconds longest_wait = kLongestWait)
      : clock_(clock), refuseMainThreadWait_(refuse_main_thread_wait), longestWait_(longest_wait) {
    if (clock_ == nullptr) {
      throw InternalError(1, "AsyncValue: null clock", EXT_CODE_NONE);
    }
  }
  AsyncValue(AsyncValue const&) = delete;
  AsyncValue& operator=(AsyncValue const&) = delete;

  bool IsResolved() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return resolvedLocked();
  }

  bool HasValue(std::shared_ptr<Context> const& ctx) const override {
    checkContext(ctx);
    std::lock_guard<std::mutex> lock(mutex_);
    return !ctx->IsCanceled() && value_ != nullptr;
  }

  bool HasException(std::shared_ptr<Context> const& ctx) const override {
    checkContext(ctx);
    std::lock_guard<std::mutex> lock(mutex_);
    return ctx->IsCanceled() || exception_ != nullptr;
  }

  T const& WaitForResolveAndGet(
      std::shared_ptr<Context> const& ctx,
      std::optional<std::chrono::nanoseconds> const& timeout) const override {
    checkContext(ctx);
    const std::chrono::nanoseconds bound =
        timeout ? std::min(*timeout, longestWait_) : longestWait_;
    return waitForResolveAndGetWithDeadline(ctx, MonotonicAfter(*clock_, bound));
  }

  T const& WaitForResolveAndGet(std::shared_ptr<Context> const& ctx,
                                std::chrono::nanoseconds const& timeout) const override {
    return WaitForResolveAndGet(ctx, std::optional<std::chrono::nanoseconds>(timeout));
  }

  void SetValue(T const& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfResolvedLocked();
    value_ = std::make_unique<T>(value);
    // Notified with the lock held, so no reader can be between its test of
    // the slot and its block.
    clock_->cond_notify_all(&cv_);
  }

  void SetException(std::exception_ptr const& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    throwIfResolvedLocked();
    // The slot keeps a copy of its own, which nothing outside it frees.
    exception_ = OwnCopyOf(error);
    clock_->cond_notify_all(&cv_);
  }

 protected:
  // The stored value, if any: for a slot whose values carry secrets, to
  // wipe them before the slot frees its copy.
  T* storedValue() { return value_.get(); }

 private:
  static void checkContext(std::shared_ptr<Context> const& ctx) {
    if (!ctx) {
      throw InternalError(1, "AsyncValue: null context", EXT_CODE_NONE);
    }
  }

  bool resolvedLocked() const { return exception_ != nullptr || value_ != nullptr; }

  void throwIfResolvedLocked() const {
    if (resolvedLocked()) {
      throw InternalError(1, "AsyncValue is already resolved",
                          static_cast<InternalErrorExtendedCode>(28));
    }
  }

  void checkInvalidMainThreadCall(std::shared_ptr<Context> const& ctx) const {
    if (refuseMainThreadWait_ && ctx->IsMainThread()) {
      throw InternalError(1, "Cannot block waiting for AsyncValue resolution on the main thread",
                          static_cast<InternalErrorExtendedCode>(133));
    }
  }

  T const& waitForResolveAndGetWithDeadline(std::shared_ptr<Context> const& ctx,
                                            std::int64_t deadline) const {
    checkInvalidMainThreadCall(ctx);
    CheckWaitOnRequestContext(*ctx, "a wait for an asynchronous answer");
    // The slots that are waited on are resolved by the host's answers or by
    // work that waits for them.
    CheckNoMutexHeldForHostWait("async value");
    // The thread does no work until the answer comes: its owner hears so.
    std::optional<OutsideWait> outside;
    if (!IsResolved() && !ctx->IsCanceled()) outside.emplace();
    std::unique_lock<std::mutex> lock(mutex_);
    auto done = [this, &ctx] { return resolvedLocked() || ctx->IsCanceled(); };
    {
      ScopedCancelWaiter registration(ctx, &cv_, &mutex_);
      if (!clock_->cond_wait_for(&cv_, lock, TimeUntil(*clock_, deadline), done)) {
        throw AsyncValueTimeoutError();
      }
    }
    // A stored exception wins over cancellation, cancellation over a value.
    // Each reader gets a copy of its own, made under the lock: the stored
    // one is freed with the slot, after every reader has let go of it.
    if (exception_ != nullptr) {
      std::rethrow_exception(OwnCopyOf(exception_));
    }
    ctx->ThrowOnCanceled();
    return *value_;
  }

  IClock* clock_;
  mutable std::mutex mutex_;
  std::unique_ptr<T> value_;
  std::exception_ptr exception_;
  mutable std::condition_variable cv_;
  bool refuseMainThreadWait_;
  const std::chrono::nanoseconds longestWait_;
};

}  // namespace jexobase
