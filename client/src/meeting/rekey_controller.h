#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "core/labeling_logger.h"
#include "runtime/contextified.h"
#include "runtime/thread.h"

namespace jexobase {

class Context;
class IRekeyer;

namespace lpl {
class Runner;
}

// Decides when the meeting leader's rekey passes run and runs them, one at a
// time, on the thread "rekey_worker": after leaves, after joins that ask for
// it, whenever forced, and every 300 s. Requests that arrive before a due
// pass starts are folded into it; a failed pass is retried after a short
// pause for as long as the controller runs. Every time and wait goes through
// the user's clock; its times are the clock's monotonic readings, so that a
// step of the civil clock neither puts a pass off nor brings it forward.
//
// Lock order: this controller's mutex before the runner's. The owner calls
// Shutdown before destroying a started controller.
class RekeyController : public Contextified, public LabelingLogger {
 public:
  // Neither the rekeyer nor the runner is owned; both outlive the controller.
  RekeyController(const std::shared_ptr<Context>& ctx, GlobalContext* gctx, IRekeyer& rekeyer,
                  lpl::Runner& lpl);
  // Shuts a still running controller down.
  ~RekeyController() override;
  RekeyController(const RekeyController&) = delete;
  RekeyController& operator=(const RekeyController&) = delete;

  // Starts the thread once; the first periodic pass is due 300 s later.
  void Setup(const std::shared_ptr<Context>& ctx);
  // Schedules an immediate pass when the last one started at least the
  // rekey time-out ago, or when the leader participant list asks for one;
  // true when it did.
  bool ScheduleRekeyForJoin(const std::shared_ptr<Context>& ctx);
  // Schedules a pass at the rekey time-out after the start of the last one,
  // unless one is due earlier.
  void ScheduleRekeyForLeave(const std::shared_ptr<Context>& ctx);
  // Schedules an immediate pass.
  void ForceRekey(const std::shared_ptr<Context>& ctx);
  void SetRekeyTimeout(std::int64_t seconds);
  // Ends and joins the thread; a pass in progress is cancelled, so that one
  // waiting for the host ends at once. A controller that never started stays
  // startable.
  void Shutdown(const std::shared_ptr<Context>& ctx);

 private:
  void rekeyLoop();
  // Waits for the due time; false when the thread must end instead.
  bool waitForDuePassLocked(std::unique_lock<std::mutex>& lock);
  // The pause after a failed pass; false when Shutdown ended it.
  bool pauseAfterFailure();
  bool isShutDown();
  std::int64_t timeoutAfterLastRekeyLocked() const;
  void wake();

  const std::shared_ptr<Context> worker_ctx_;
  IRekeyer* rekeyer_;
  lpl::Runner* lpl_;
  std::unique_ptr<Thread> thread_;
  std::mutex mutex_;
  std::condition_variable wake_cv_;
  bool shutdown_ = false;
  bool started_ = false;
  // Monotonic nanoseconds; before the first pass, the earliest reading.
  std::int64_t last_rekey_at_ = std::numeric_limits<std::int64_t>::min();
  // Seconds.
  std::int64_t rekey_timeout_ = 10;
  // Monotonic nanoseconds.
  std::int64_t next_rekey_at_ = 0;
};

}  // namespace jexobase
