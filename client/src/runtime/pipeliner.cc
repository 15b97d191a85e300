#include "runtime/pipeliner.h"

#include <utility>

#include "core/callers_work_handoff.h"
#include "core/context_canceled_exception.h"
#include "core/internal_error.h"

namespace jexobase {

namespace {

std::shared_ptr<Context> const& checkedContext(std::shared_ptr<Context> const& ctx) {
  if (!ctx) {
    throw InternalError(1, "Pipeliner: null context", EXT_CODE_NONE);
  }
  return ctx;
}

}  // namespace

Pipeliner::Pipeliner(std::shared_ptr<Context> const& ctx_in, std::uint64_t max_jobs)
    : ctx(checkedContext(ctx_in)), maxJobs(max_jobs) {
  if (maxJobs == 0) {
    // Run would wait for ever for room.
    throw InternalError(1, "Pipeliner: at least one job must be allowed to run", EXT_CODE_NONE);
  }
  cancelWaiterIndex = ctx->AddCancelCVWaiter(&cv, &mutex);
}

Pipeliner::~Pipeliner() { ctx->RemoveCancelCVWaiter(cancelWaiterIndex); }

bool Pipeliner::stopAdmittingLocked() const { return firstError != nullptr || ctx->IsCanceled(); }

void Pipeliner::Run(std::function<void(std::shared_ptr<Context> const&)> const& fn) {
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [this] { return running < maxJobs || stopAdmittingLocked(); });
  if (waiting) {
    throw WaitingException("Pipeliner job Run while in Wait");
  }
  if (stopAdmittingLocked()) {
    return;
  }
  auto job = std::make_unique<Job>(*ctx);
  std::size_t const index = jobs.size();
  // Room first, so that nothing can fail once the thread runs.
  jobs.reserve(index + 1);
  // The job finds its Context through the index, under the lock, which is
  // held until the job is in the vector.
  job->thread =
      std::make_unique<Thread>("Pipeliner task", [this, index, fn, caller = CallersWorkHandoff()] {
        // The caller waits for the job: it does the caller's work, and what
        // it takes it holds for the caller.
        const CallersWorkHandoff::Join join(caller);
        runJob(index, fn);
      });
  jobs.push_back(std::move(job));
  ++running;
}

void Pipeliner::runJob(std::size_t index,
                       std::function<void(std::shared_ptr<Context> const&)> const& fn) {
  std::shared_ptr<Context> job_ctx;
  {
    std::lock_guard<std::mutex> lock(mutex);
    job_ctx = jobs[index]->ctx;
  }
  try {
    fn(job_ctx);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    if (firstError == nullptr) {
      firstError = std::current_exception();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    --running;
  }
  cv.notify_all();
}

void Pipeliner::Wait() {
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [this] { return running == 0 || stopAdmittingLocked(); });
  waitInnerLocked(lock);
}

void Pipeliner::WaitFor(std::chrono::milliseconds const& timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  auto const now = std::chrono::steady_clock::now();
  // A time-out beyond the clock's range is no limit at all.
  bool const limited = timeout < std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::time_point::max() - now);
  auto const deadline = limited ? now + timeout : std::chrono::steady_clock::time_point::max();
  bool timed_out = false;
  while (running > 0 && !stopAdmittingLocked()) {
    if (!limited) {
      cv.wait(lock);
    } else if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      timed_out = running > 0 && !stopAdmittingLocked();
      break;
    }
  }
  if (timed_out && !ctx->IsCanceled()) {
    // Cancel wakes this Pipeliner's waiters under its mutex, so not here.
    lock.unlock();
    ctx->Cancel();
    lock.lock();
  }
  waitInnerLocked(lock);
}

void Pipeliner::waitInnerLocked(std::unique_lock<std::mutex>& lock) {
  waiting = true;
  if (firstError == nullptr && ctx->IsCanceled()) {
    firstError = std::make_exception_ptr(ContextCanceledException());
  }
  bool const failed = firstError != nullptr;
  // Run refuses while waiting is set, so the jobs do not change until the
  // reset below.
  lock.unlock();
  if (failed) {
    for (auto& job : jobs) {
      job->ctx->Cancel();
    }
  }
  for (auto& job : jobs) {
    if (job->thread->joinable()) {
      job->thread->join();
    }
  }
  lock.lock();
  std::exception_ptr error = firstError;
  resetLocked();
  if (error != nullptr) {
    std::rethrow_exception(error);
  }
}

void Pipeliner::resetLocked() {
  firstError = nullptr;
  running = 0;
  while (!jobs.empty()) {
    jobs.pop_back();
  }
  waiting = false;
}

}  // namespace jexobase
