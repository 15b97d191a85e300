#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/labeling_logger.h"
#include "core/logger.h"
#include "runtime/thread.h"
#include "runtime/worker_thread.h"

namespace jexobase {

// Runs work later: a scheduled task is pushed into the owner's pool once its
// delay has passed, and runs there like any pushed task. One timer thread,
// started by the first ScheduleTask, only waits for the earliest deadline and
// dispatches; it never runs a task itself. All times and waits go through the
// clock.
//
// Lock order: this object's mutex before the pool's (a due task is pushed
// with it held). Whoever schedules calls Shutdown before destroying the
// object, and before stopping the pool; the destructor joins nothing.
class TimedDispatch : public LabelingLogger {
 public:
  class Task {
   public:
    Task(std::uint64_t id, std::function<void(std::shared_ptr<Context> const&)> task,
         std::int64_t deadline)
        : id_(id), task_(std::move(task)), deadline_(deadline) {}

    std::uint64_t get_id() const { return id_; }
    std::function<void(std::shared_ptr<Context> const&)> get_task() const { return task_; }
    // A reading of the clock's monotonic time.
    std::int64_t get_deadline() const { return deadline_; }

   private:
    std::uint64_t id_;
    std::function<void(std::shared_ptr<Context> const&)> task_;
    std::int64_t deadline_;
  };

  // Neither the pool, the clock nor the logger is owned. Starts no thread.
  TimedDispatch(WorkerThread& owner, IClock* clock, ILogger* logger);
  ~TimedDispatch() override;
  TimedDispatch(TimedDispatch const&) = delete;
  TimedDispatch& operator=(TimedDispatch const&) = delete;

  // Ids count up from 0. After Shutdown the task is dropped and never runs.
  std::uint64_t ScheduleTask(std::function<void(std::shared_ptr<Context> const&)> const& fn,
                             std::chrono::milliseconds const& delay);
  // The task, if still waiting, is discarded when it falls due. An id that
  // was never issued, or already dispatched, is accepted and changes nothing.
  void CancelTask(std::uint64_t const& id);
  // Stops and joins the timer thread; tasks not yet dispatched never run.
  // Later calls return at once.
  void Shutdown();
  void SetClock(IClock* clock);

 private:
  // Earliest deadline on top of the standard max-heap.
  struct LaterDeadline {
    bool operator()(std::unique_ptr<Task> const& a, std::unique_ptr<Task> const& b) const {
      return b->get_deadline() < a->get_deadline();
    }
  };

  void workerLoop();
  IClock* clock() const { return clock_.load(); }

  WorkerThread& owner_;
  std::atomic<IClock*> clock_;
  std::priority_queue<std::unique_ptr<Task>, std::vector<std::unique_ptr<Task>>, LaterDeadline>
      tasks_;
  std::map<std::uint64_t, bool> canceledIds_;
  std::uint64_t nextId_ = 0;
  std::mutex mutex_;
  std::unique_ptr<Thread> worker_;
  std::condition_variable cv_;
  std::once_flag shutdownOnce_;
  bool shutdown_ = false;
  bool taskAdded_ = false;
  std::int64_t nextDeadline_ = 0;
};

}  // namespace jexobase
