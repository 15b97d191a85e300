#include "core/pause_unless_canceled.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/outside_wait.h"
#include "core/request_context_check.h"
#include "core/scoped_cancel_waiter.h"

namespace jexobase {

void PauseUnlessCanceled(const std::shared_ptr<Context>& ctx, IClock& clock,
                         std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  CheckWaitOnRequestContext(*ctx, "a pause");
  const auto longest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  const std::chrono::nanoseconds pause =
      d >= longest ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(d);
  {
    // Told with no mutex held: the watcher may take its own.
    const OutsideWait outside;
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mutex);
    const ScopedCancelWaiter cancel_wakes(ctx, &cv, &mutex);
    clock.cond_wait_for(&cv, lock, pause, [&] { return ctx->IsCanceled(); });
  }
  ctx->ThrowOnCanceled();
}

}  // namespace jexobase
