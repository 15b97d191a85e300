#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/context.h"
#include "core/own_copy.h"
#include "core/request_context_check.h"
#include "runtime/thread.h"

namespace jexobase {

// Runs a batch of jobs in parallel, at most maxJobs at once, each on a short
// thread of its own with a clone of the caller's Context. Run blocks while
// the limit is reached; Wait or WaitFor then waits for the batch, joins every
// job thread and rethrows the first error. The first failure, or the
// cancellation of the caller's Context, stops the admission of further jobs,
// and the jobs still running then have their Contexts cancelled before they
// are joined. After Wait or WaitFor the Pipeliner takes a new batch.
//
// Whoever runs jobs waits for them (Wait or WaitFor) before destroying the
// Pipeliner; the destructor joins nothing. The Context is shared with the
// caller: it must not be cancelled by a thread that holds this Pipeliner's
// lock, which no caller can.
class Pipeliner {
 public:
  class WaitingException : public WithOwnCopy<WaitingException, std::runtime_error> {
   public:
    using WithOwnCopy::WithOwnCopy;
  };

  // Keeps ctx (shared, not cloned); cancelling it wakes every wait here.
  // Throws InternalError 1 for a null ctx or a limit of 0.
  Pipeliner(std::shared_ptr<Context> const& ctx, std::uint64_t max_jobs);
  virtual ~Pipeliner();
  Pipeliner(Pipeliner const&) = delete;
  Pipeliner& operator=(Pipeliner const&) = delete;

  // Starts fn on a new job thread once fewer than maxJobs run. Does nothing
  // once a job has failed or the Context is cancelled. Throws
  // WaitingException "Pipeliner job Run while in Wait" while a Wait or
  // WaitFor is finishing the batch.
  void Run(std::function<void(std::shared_ptr<Context> const&)> const& fn);
  // Waits for the batch without limit, then finishes it.
  void Wait();
  // Waits at most timeout (monotonic clock); when it passes with jobs still
  // running, cancels the caller's Context, which the rethrown
  // ContextCanceledException then reports. Then finishes the batch.
  void WaitFor(std::chrono::milliseconds const& timeout);

 private:
  struct Job {
    explicit Job(const Context& caller) : ctx(caller.Clone()), follower(caller, *ctx) {}

    std::shared_ptr<Context> ctx;
    // The job's waits are its caller's: a cancel of the caller's Context
    // cancels the job's before the caller's wait for it ends.
    RequestContextFollower follower;
    std::unique_ptr<Thread> thread;
  };

  void runJob(std::size_t index, std::function<void(std::shared_ptr<Context> const&)> const& fn);
  bool stopAdmittingLocked() const;
  void waitInnerLocked(std::unique_lock<std::mutex>& lock);
  void resetLocked();

  std::mutex mutex;
  std::condition_variable cv;
  std::exception_ptr firstError;
  std::shared_ptr<Context> const ctx;
  std::uint64_t cancelWaiterIndex = 0;
  std::uint64_t const maxJobs;
  std::uint64_t running = 0;
  std::vector<std::unique_ptr<Job>> jobs;
  bool waiting = false;
};

}  // namespace jexobase
