#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/outside_wait.h"
#include "core/request_context_check.h"

namespace jexobase {

// Waits on `cv`, with `lock` held on entry and on return, until `done`
// holds or `ctx` is cancelled: the way a worker waits for what another
// thread holds or makes (a turn, another request's load). The thread does
// no work meanwhile, so the wait is told to the thread's watcher as a wait
// for an answer from outside is, naming the watch `holder` gives (read
// under `lock`: the one whose thread took what is waited for, see
// OutsideWaitWatch::Running), and a cancel, which a watcher may send to
// make room, ends it. The watcher is told with `lock` released, since it
// may cancel another waiter of the same mutex. The caller checks the
// cancellation itself.
template <typename Done, typename Holder>
void AwaitUnlessCanceled(Context& ctx, std::condition_variable& cv,
                         std::unique_lock<std::mutex>& lock, const Done& done,
                         const Holder& holder) {
  CheckWaitOnRequestContext(ctx, "a wait for what another thread holds");
  const auto over = [&] { return done() || ctx.IsCanceled(); };
  // What was done may be undone again while the lock is out: each round
  // looks once more.
  while (!over()) {
    std::optional<OutsideWait> outside;
    const std::uint64_t held_by = holder();
    lock.unlock();
    outside.emplace(held_by);
    lock.lock();
    const std::size_t waiter = ctx.AddCancelCVWaiter(&cv, lock.mutex());
    try {
      cv.wait(lock, over);
    } catch (...) {
      ctx.RemoveCancelCVWaiter(waiter);
      throw;
    }
    ctx.RemoveCancelCVWaiter(waiter);
    lock.unlock();
    outside.reset();
    lock.lock();
  }
}

}  // namespace jexobase
