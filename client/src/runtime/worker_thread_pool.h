#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/error_desc.h"
#include "core/labeling_logger.h"
#include "core/logger.h"
#include "core/slot_holding.h"
#include "runtime/cancelable_thread.h"
#include "runtime/joinable_thread_pool.h"

namespace jexobase {

class Manager;

// A named pool of worker threads serving a first-in, first-out queue of
// tasks. Each task runs with a worker clone of its pusher's Context; Stop
// cancels the Contexts of the tasks running at that moment and then drains
// the queue, each task taken from it after Stop running on a cancelled
// Context so that nothing waits on an answer that can no longer come. A
// task's exception goes to its future and, as an error report, to the host
// through the Manager; a cancellation once Stop was asked, or an exception
// marked as its owner's take-down, is no failure and is not reported. The pool can also start
// long-running helper threads, which it names by tokens of its own, can cancel, and joins when they
// end or when the pool stops.
//
// Lock order: the pool mutex before the helper mutex. No task, helper
// function, worker join or worker wake-up runs under the pool mutex, and no
// helper is joined or cancelled under the helper mutex (a cancel callback
// may reach the host, or call back into the pool).
class WorkerThreadPool : public LabelingLogger, public JoinableThreadPool {
 public:
  // Neither the logger nor the manager is owned; the manager must not be
  // null. The application only names the pool in its log label.
  WorkerThreadPool(ILogger* logger, Manager* manager, Context::SourceApplication const& application,
                   std::uint64_t size);
  ~WorkerThreadPool() override;

  // Names one helper thread of this pool. Unlike a thread id, which the
  // system hands to the next thread as soon as one ends, a token is never
  // reused, so a stale one names nothing.
  using HelperToken = std::uint64_t;

  // Queues fn to run with a worker clone of ctx. After Stop the task is
  // dropped and the future fails with std::runtime_error. Test builds
  // report a ctx of a peer's request under way (here and in PushThread):
  // the task is no part of the request.
  std::future<void> PushTask(std::shared_ptr<Context> const& ctx,
                             std::function<void(std::shared_ptr<Context> const&)> const& fn);
  // Starts a helper thread running fn with a worker clone of ctx; the thread
  // is joined by the pool once fn returns. After Stop throws ClientException
  // 2 / 108.
  HelperToken PushThread(std::shared_ptr<Context> const& ctx,
                         std::function<void(std::shared_ptr<Context> const&)> const& fn);

  // Each does nothing for a token the pool does not track (any more).
  // Joins the helper thread and forgets it.
  void joinHelperThread(HelperToken token);
  // Cancels the helper's Context, joins it and forgets it.
  void StopHelperThread(HelperToken token);
  // Cancels the helper's Context; the helper is forgotten when it ends.
  void CancelHelperThread(HelperToken token);

 protected:
  // Logs the error and hands it to the host through the Manager; never
  // throws.
  void reportErr(std::shared_ptr<Context> const& ctx, ErrorDesc const& error);
  void workerLoop() override;

 private:
  // Reports a task's exception unless it is its owner's own take-down.
  void reportUnlessTakeDown(std::shared_ptr<Context> const& ctx, std::exception_ptr const& error);
  struct TaskInfo {
    std::shared_ptr<Context> ctx;
    std::function<void(std::shared_ptr<Context> const&)> fn;
    std::promise<void> promise;
    // The object whose work it is (Manager::HolderOfWorkFor).
    std::optional<SlotHolding> holder;
  };

  static void checkContext(std::shared_ptr<Context> const& ctx, char const* site);
  // Removes the helper from the map, so that the caller can join it without
  // the helper mutex; an empty CancelableThread for an unknown token.
  CancelableThread takeHelper(HelperToken token);

  Manager* manager;
  std::deque<TaskInfo> queue;

 protected:
  std::mutex helperMutex;
  std::map<HelperToken, CancelableThread> helperThreads;

 private:
  HelperToken lastHelperToken = 0;  // guarded by helperMutex
};

}  // namespace jexobase
