#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "runtime/thread.h"

namespace jexobase {

// The thread-owning half of a worker pool: a fixed number of named threads
// that all run workerLoop, the stop flag, and the Contexts of the tasks
// running right now, so that Stop can cancel them.
//
// Whoever calls Start calls Stop before destroying the pool; the destructor
// stops and joins nothing.
class JoinableThreadPool {
 public:
  explicit JoinableThreadPool(std::uint64_t size);
  JoinableThreadPool(JoinableThreadPool const&) = delete;
  JoinableThreadPool& operator=(JoinableThreadPool const&) = delete;

 protected:
  // Run by every worker thread until the pool is stopped.
  virtual void workerLoop() = 0;

 public:
  // Warns on standard error when the pool was started and never stopped.
  virtual ~JoinableThreadPool();

  // Starts size threads named name, each running workerLoop. Throws
  // std::runtime_error for a pool of size 0. Called once, by the owner.
  void Start(std::string const& name);
  // Starts more threads like them until the pool has `count`: nothing when
  // it has as many already, before Start and once stopped. Any thread.
  void GrowTo(std::uint64_t count);
  // Ends idle threads until the pool has `count`, never fewer than it
  // started with, and joins them: threads busy with a task stay. Not from a
  // thread of the pool.
  void ShrinkTo(std::uint64_t count);
  // Refuses further work, cancels the running tasks' Contexts, wakes every
  // worker and joins them. Throws std::runtime_error when called twice or
  // before Start.
  void Stop();

 protected:
  // For workerLoop, under the lock: waits until the pool stops or
  // `has_work` holds. False when the thread is to end instead, for a
  // ShrinkTo: it has left `threads`, and its loop returns at once.
  template <typename HasWork>
  bool awaitWorkLocked(std::unique_lock<std::mutex>& lock, const HasWork& has_work) {
    for (;;) {
      if (retiring > 0) {
        retireCurrentLocked();
        return false;
      }
      if (stopped || has_work()) return true;
      ++idle;
      cv.wait(lock);
      --idle;
    }
  }

  bool stopped = false;
  std::string name;
  std::uint64_t const size;
  std::condition_variable cv;
  std::unordered_multiset<std::shared_ptr<Context>> running;
  std::mutex mutex;
  std::vector<std::unique_ptr<Thread>> threads;

 private:
  // Moves the calling thread from `threads` to `retired`; under the lock.
  void retireCurrentLocked();

  // Threads waiting for work, and how many of them ShrinkTo has asked to
  // end and have not yet.
  std::uint64_t idle = 0;
  std::uint64_t retiring = 0;
  // Ended threads, for ShrinkTo to join.
  std::vector<std::unique_ptr<Thread>> retired;
  std::condition_variable retired_cv;
};

}  // namespace jexobase
