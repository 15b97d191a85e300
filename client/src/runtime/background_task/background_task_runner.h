#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/labeling_logger.h"
#include "runtime/background_task/i_background_task.h"
#include "runtime/contextified.h"
#include "runtime/thread.h"

namespace jexobase {
class Context;
class GlobalContext;
}  // namespace jexobase

namespace jexobase::background_task {

// Makes the Context of one run of a task; the owner decides what it carries
// (the user's device key, when one is loaded).
using NewRunContext = std::function<std::shared_ptr<Context>()>;

// Runs one background task on a thread of its own: first after a random
// jitter, then every interval plus a fresh jitter after the end of the
// previous run, and at once when triggered. All waiting goes through the
// user's clock. The owner calls Shutdown before destroying the runner; the
// destructor joins nothing.
class BackgroundTaskRunner : public Contextified, public LabelingLogger {
 public:
  // Starts the worker thread. The context's logger must be set; the context
  // is not owned.
  BackgroundTaskRunner(GlobalContext* gctx, NewRunContext new_run_context,
                       std::unique_ptr<IBackgroundTask> task);
  ~BackgroundTaskRunner() override;

  BackgroundTaskRunner(const BackgroundTaskRunner&) = delete;
  BackgroundTaskRunner& operator=(const BackgroundTaskRunner&) = delete;

  // Cancels the Context of a run in progress, stops the schedule and joins
  // the thread (so waits for that run to end). Later calls return at once.
  void Shutdown(const std::shared_ptr<Context>& ctx);
  // Makes the task run now, or right after the run in progress.
  void TriggerOnce(const std::shared_ptr<Context>& ctx);

  // 1 to the task's jitter seconds; 0 for a jitter of 0. A jitter outside
  // 0 to 2^32 - 1 throws gsl::narrowing_error.
  std::uint32_t randJitter() const;

 private:
  void workerLoop();
  // The clock's monotonic reading interval plus jitter seconds from now.
  static std::int64_t deadlineAfter(IClock* clock, std::int64_t interval, std::uint32_t jitter);

  mutable std::mutex mutex_;
  NewRunContext new_run_context_;
  std::shared_ptr<Context> runContext_;
  std::condition_variable cv_;
  std::unique_ptr<Thread> worker_;
  bool shutdown_ = false;
  std::unique_ptr<IBackgroundTask> task_;
  bool triggered_ = false;
};

}  // namespace jexobase::background_task
