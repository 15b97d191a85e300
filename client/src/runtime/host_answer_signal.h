#pragma once

// Wakes a worker that waits, with a time limit, for a task to hand it the
// host's answer through a promise. The task notifies after it fulfilled or
// abandoned its promise; the waiter re-tests the future under the signal's
// mutex, so no notification can be missed. The wait also ends when the
// waiter's Context is cancelled: only the host's main thread hands answers
// over, and a main thread taking the library down (Uninit) cancels the
// workers it then joins. The limit runs on the waiter's clock, the one its
// user's time runs on, not on the system's.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/host_wait_check.h"
#include "core/outside_wait.h"
#include "core/request_context_check.h"
#include "core/scoped_cancel_waiter.h"

namespace jexobase {

class HostAnswerSignal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }

  // True when the future became ready within the limit, false when the
  // limit passed first on `clock`, the caller's own. Throws
  // ContextCanceledException when ctx was cancelled before the answer came;
  // a null ctx is never cancelled.
  template <typename T>
  bool WaitFor(IClock& clock, std::shared_ptr<Context> const& ctx, std::future<T> const& future,
               std::chrono::nanoseconds limit) {
    CheckNoMutexHeldForHostWait("host answer");
    if (ctx) CheckWaitOnRequestContext(*ctx, "a wait for the host's answer");
    const auto answered = [&future] {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // The thread does no work until the answer comes: its owner hears so.
    std::optional<OutsideWait> outside;
    if (ctx && !answered()) outside.emplace(OutsideWait::Unnamed::kTheHost);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ctx) return clock.cond_wait_for(&cv_, lock, limit, answered);
    {
      const ScopedCancelWaiter cancel_wakes(ctx, &cv_, &mutex_);
      clock.cond_wait_for(&cv_, lock, limit, [&] { return answered() || ctx->IsCanceled(); });
    }
    if (answered()) return true;
    ctx->ThrowOnCanceled();
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Runs `answer`, which fulfils `promise`; whatever it throws goes into the
// promise instead. The waiter, when there is one, is woken afterwards. False
// when the answer failed.
template <typename T, typename Answer>
bool FulfilAndNotify(std::promise<T>& promise, HostAnswerSignal* signal, Answer&& answer) {
  bool answered = true;
  try {
    std::forward<Answer>(answer)();
  } catch (...) {
    answered = false;
    promise.set_exception(std::current_exception());
  }
  if (signal != nullptr) {
    signal->Notify();
  }
  return answered;
}

// Abandons an unfulfilled promise before waking the waiter, so that it finds
// the broken-promise error ready.
template <typename T>
void AbandonAndNotify(std::promise<T>& promise, HostAnswerSignal* signal) {
  { auto released = std::move(promise); }
  if (signal != nullptr) {
    signal->Notify();
  }
}

}  // namespace jexobase
