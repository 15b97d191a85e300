#include "runtime/background_task/background_task_runner.h"

#include <chrono>
#include <exception>
#include <gsl/narrow>
#include <limits>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/insecure_rand.h"
#include "core/log_level.h"
#include "core/trace_logger.h"

namespace jexobase::background_task {

BackgroundTaskRunner::BackgroundTaskRunner(GlobalContext* gctx, NewRunContext new_run_context,
                                           std::unique_ptr<IBackgroundTask> task)
    : Contextified(gctx),
      LabelingLogger(Contextified::GetLog(), "BackgroundTask: " + task->Settings().name),
      new_run_context_(std::move(new_run_context)),
      task_(std::move(task)) {
  // Every member is in place before the thread can look at one.
  worker_ = std::make_unique<Thread>("background_task: " + task_->Settings().name,
                                     &BackgroundTaskRunner::workerLoop, this);
}

BackgroundTaskRunner::~BackgroundTaskRunner() = default;

std::uint32_t BackgroundTaskRunner::randJitter() const {
  const auto jitter = gsl::narrow<std::uint32_t>(task_->Settings().jitter);
  // A bound of 0 would draw from the generator's whole range.
  if (jitter == 0) return 0;
  return InsecureRand(jitter);
}

std::int64_t BackgroundTaskRunner::deadlineAfter(IClock* clock, std::int64_t interval,
                                                 std::uint32_t jitter) {
  // A schedule beyond the clock's range waits for ever instead of wrapping
  // around.
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(interval, static_cast<std::int64_t>(jitter), &seconds)) {
    seconds = std::numeric_limits<std::int64_t>::max();
  }
  return MonotonicAfter(*clock, SaturatedNanoseconds(seconds, std::chrono::seconds(1)));
}

void BackgroundTaskRunner::workerLoop() {
  const auto loop_ctx = Context::NewWorkerThreadContext(Context::NONE);
  TraceLogger trace(loop_ctx, "workerLoop", this, __func__, __LINE__);

  std::uint32_t jitter = randJitter();
  Log(loop_ctx, nullptr, __func__, __LINE__,
      "waiting for " + std::to_string(jitter) + "s before starting", LogLevel_Debug);
  // The first run waits for the jitter only, not for the interval.
  std::int64_t deadline = deadlineAfter(GetClock(), 0, jitter);

  while (true) {
    IClock* clock = GetClock();
    std::unique_lock<std::mutex> lock(mutex_);
    runContext_ = new_run_context_();
    clock->cond_wait_for(&cv_, lock, TimeUntil(*clock, deadline),
                         [this] { return triggered_ || shutdown_; });
    if (shutdown_) {
      Log(runContext_, nullptr, __func__, __LINE__, "shutdown, returning", LogLevel_Debug);
      return;
    }
    if (triggered_) {
      Log(loop_ctx, nullptr, __func__, __LINE__, "Woke up because of TriggerOnce", LogLevel_Debug);
      triggered_ = false;
    }
    const std::shared_ptr<Context> run_ctx = runContext_;
    lock.unlock();

    try {
      task_->Run(run_ctx);
    } catch (const std::exception& e) {
      Log(run_ctx, nullptr, __func__, __LINE__, std::string("unable to run task: ") + e.what(),
          LogLevel_Debug);
    }

    lock.lock();
    jitter = randJitter();
    const std::int64_t interval = task_->Settings().interval;
    deadline = deadlineAfter(clock, interval, jitter);
    Log(run_ctx, nullptr, __func__, __LINE__,
        "waiting for " + std::to_string(interval) + "s with a jitter of " + std::to_string(jitter) +
            "s",
        LogLevel_Debug);
  }
}

void BackgroundTaskRunner::TriggerOnce(const std::shared_ptr<Context>& ctx) {
  Log(ctx, nullptr, __func__, __LINE__, "notifying worker thread", LogLevel_Info);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    triggered_ = true;
  }
  GetClock()->cond_notify_one(&cv_);
}

void BackgroundTaskRunner::Shutdown(const std::shared_ptr<Context>& ctx) {
  TraceLogger trace(ctx, "Shutdown", this, __func__, __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_) return;
    if (runContext_) runContext_->Cancel();
    shutdown_ = true;
  }
  Log(ctx, nullptr, __func__, __LINE__, "joining worker thread", LogLevel_Info);
  GetClock()->cond_notify_one(&cv_);
  if (worker_->joinable()) worker_->join();
}

}  // namespace jexobase::background_task
