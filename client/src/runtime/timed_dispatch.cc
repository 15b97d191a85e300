#include "runtime/timed_dispatch.h"

#include <exception>
#include <string>

#include "core/log_level.h"
#include "core/trace_logger.h"

namespace jexobase {

namespace {

// How long an idle timer thread sleeps before it looks again.
constexpr std::chrono::hours kIdleWait(1);

}  // namespace

TimedDispatch::TimedDispatch(WorkerThread& owner, IClock* clock, ILogger* logger)
    : LabelingLogger(logger, "TimedDispatch"), owner_(owner), clock_(clock) {}

TimedDispatch::~TimedDispatch() = default;

void TimedDispatch::SetClock(IClock* clock) { clock_.store(clock); }

std::uint64_t TimedDispatch::ScheduleTask(
    std::function<void(std::shared_ptr<Context> const&)> const& fn,
    std::chrono::milliseconds const& delay) {
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_++;
    if (shutdown_) {
      // No worker may be started any more, so the task could never run.
      Log(Context::NewAnyThreadContext(Context::NONE), nullptr, "ScheduleTask", __LINE__,
          "already shut down, dropping task " + std::to_string(id), LogLevel_Info);
      return id;
    }
    std::int64_t const deadline =
        MonotonicAfter(*clock(), SaturatedNanoseconds(delay.count(), std::chrono::milliseconds(1)));
    tasks_.push(std::make_unique<Task>(id, fn, deadline));
    nextDeadline_ = tasks_.top()->get_deadline();
    if (!worker_) {
      worker_ = std::make_unique<Thread>("TimedDispatch worker", &TimedDispatch::workerLoop, this);
    }
    taskAdded_ = true;
  }
  clock()->cond_notify_all(&cv_);
  return id;
}

void TimedDispatch::CancelTask(std::uint64_t const& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  canceledIds_[id] = true;
}

void TimedDispatch::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    Thread* worker = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
      worker = worker_.get();
    }
    if (worker != nullptr) {
      clock()->cond_notify_all(&cv_);
      worker->join();
    }
  });
}

void TimedDispatch::workerLoop() {
  TraceLogger trace(Context::NewWorkerThreadContext(Context::NONE), "workerLoop", this,
                    "workerLoop", __LINE__);
  for (;;) {
    auto pass_ctx = Context::NewWorkerThreadContext(Context::NONE);
    std::unique_lock<std::mutex> lock(mutex_);
    IClock* const pass_clock = clock();
    pass_clock->cond_wait_for(&cv_, lock, TimeUntil(*pass_clock, nextDeadline_),
                              [this] { return shutdown_ || taskAdded_; });
    if (shutdown_) {
      break;
    }
    if (taskAdded_) {
      // Recompute the wait: the new task may be due earlier.
      taskAdded_ = false;
      continue;
    }
    if (tasks_.empty()) {
      // Idle: look again in an hour rather than spin on a deadline that has
      // passed.
      nextDeadline_ = MonotonicAfter(*pass_clock, kIdleWait);
      continue;
    }
    std::unique_ptr<Task> const& top = tasks_.top();
    auto canceled = canceledIds_.find(top->get_id());
    if (canceled != canceledIds_.end()) {
      canceledIds_.erase(canceled);
    } else {
      try {
        // The pool reports a refusal through the future; nobody waits on it.
        owner_.PushTask(pass_ctx, top->get_task());
      } catch (std::exception const& e) {
        Log(pass_ctx, nullptr, "workerLoop", __LINE__,
            std::string("failed to dispatch task: ") + e.what(), LogLevel_Error);
      }
    }
    tasks_.pop();
    nextDeadline_ =
        tasks_.empty() ? MonotonicAfter(*pass_clock, kIdleWait) : tasks_.top()->get_deadline();
  }
}

}  // namespace jexobase
