#include "runtime/worker_thread_pool.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/client_exception.h"
#include "core/context_canceled_exception.h"
#include "core/exception_to_error_desc.h"
#include "core/internal_error.h"
#include "core/lines_after_lock.h"
#include "core/log_level.h"
#include "core/request_context_check.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "runtime/common_tasks.h"
#include "runtime/mail_app_slots.h"
#include "runtime/manager.h"

namespace jexobase {

WorkerThreadPool::WorkerThreadPool(ILogger* logger, Manager* manager_in,
                                   Context::SourceApplication const& application,
                                   std::uint64_t size_in)
    : LabelingLogger(logger, "WorkerThreadPool[" + to_string(application) + "]"),
      JoinableThreadPool(size_in),
      manager(manager_in) {
  if (manager == nullptr) {
    throw InternalError(1, "WorkerThreadPool: null manager", EXT_CODE_NONE);
  }
}

WorkerThreadPool::~WorkerThreadPool() = default;

void WorkerThreadPool::checkContext(std::shared_ptr<Context> const& ctx, char const* site) {
  if (!ctx) {
    throw InternalError(1, std::string(site) + ": null context", EXT_CODE_NONE);
  }
}

std::future<void> WorkerThreadPool::PushTask(
    std::shared_ptr<Context> const& ctx,
    std::function<void(std::shared_ptr<Context> const&)> const& fn) {
  checkContext(ctx, "PushTask");
  CheckQueuedOffRequestContext(*ctx, "a pool task");
  const std::optional<SlotHolding> holder = manager->HolderOfWorkFor(ctx);
  std::future<void> future;
  {
    // On a main-thread Context the refusal's line reaches the host at once.
    LinesAfterLock lines(*this, ctx);
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) {
      lines.Log("PushTask", __LINE__, "not pushing task, worker thread already shutdown",
                LogLevel_Info);
      std::promise<void> refused;
      refused.set_exception(std::make_exception_ptr(
          std::runtime_error("WorkerThreadPool task interrupted by shutdown")));
      return refused.get_future();
    }
    TaskInfo info{ctx->CloneToWorker(), fn, std::promise<void>(), holder};
    future = info.promise.get_future();
    queue.push_back(std::move(info));
  }
  cv.notify_one();
  return future;
}

void WorkerThreadPool::workerLoop() {
  auto loop_ctx = Context::NewWorkerThreadContext(Context::NONE);
  {
    TraceLogger trace(loop_ctx, "workerLoop", this, "workerLoop", __LINE__);
    for (;;) {
      TaskInfo info;
      std::unique_lock<std::mutex> lock(mutex);
      if (!awaitWorkLocked(lock, [this] { return !queue.empty(); })) {
        // Ended for a ShrinkTo: the pool goes on, and keeps its helpers.
        return;
      }
      if (stopped && queue.empty()) {
        Log(loop_ctx, nullptr, "workerLoop", __LINE__, "shutting down", LogLevel_Info);
        break;
      }
      info = std::move(queue.front());
      queue.pop_front();
      if (stopped) {
        Log(loop_ctx, nullptr, "workerLoop", __LINE__, "shutdown set, but still draining tasks",
            LogLevel_Info);
        // Nobody cancels a queued task's Context any more once the pool
        // stops: it runs cancelled, so that whatever it waits for fails at
        // once and the join ends.
        info.ctx->Cancel();
      }
      running.insert(info.ctx);
      lock.unlock();

      {
        // Its failure is told to the object it is of, as its calls are.
        const MailAppSlots::ThreadBinding bound = manager->MailSlots()->BindThisThread(info.holder);
        try {
          info.fn(info.ctx);
          info.promise.set_value();
        } catch (...) {
          std::exception_ptr error = std::current_exception();
          info.promise.set_exception(error);
          reportUnlessTakeDown(info.ctx, error);
        }
      }
      // The task's Context and whatever its function holds go with the
      // task, outside the lock: an idle worker keeps nothing of the work it
      // last ran.
      lock.lock();
      running.erase(running.find(info.ctx));
    }

    // Helpers still running when the pool stops are cancelled and joined
    // here, by the first worker to leave, outside the helper mutex.
    std::map<HelperToken, CancelableThread> helpers;
    {
      std::lock_guard<std::mutex> lock(helperMutex);
      helpers.swap(helperThreads);
    }
    for (auto& entry : helpers) {
      entry.second.Stop();
    }
  }
}

void WorkerThreadPool::reportUnlessTakeDown(std::shared_ptr<Context> const& ctx,
                                            std::exception_ptr const& error) {
  bool cancelled_by_stop = false;
  try {
    std::rethrow_exception(error);
  } catch (const ContextCanceledException&) {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled_by_stop = stopped;
  } catch (...) {
  }
  // Work that its owner's take-down ended (the pool's own Stop, or one the
  // error is marked with) ended as the owner asked: no failure for the host.
  if (cancelled_by_stop || IsTakeDown(error)) {
    Log(ctx, nullptr, "workerLoop", __LINE__,
        "ended by its owner's take-down: " + ExceptionToErrorDesc("workerLoop", error).printf(),
        LogLevel_Info);
    return;
  }
  reportErr(ctx, ExceptionToErrorDesc("workerLoop", error));
}

void WorkerThreadPool::reportErr(std::shared_ptr<Context> const& ctx, ErrorDesc const& error) {
  try {
    Log(ctx, nullptr, "reportErr", __LINE__, error.printf(), LogLevel_Error);
    std::unique_ptr<Task> task = std::make_unique<OnJexobaseErrorTask>(error);
    // A refused task stays in task and is destroyed here.
    manager->PushTask(ctx, std::move(task));
  } catch (...) {
    // Reporting must not take the worker down.
  }
}

WorkerThreadPool::HelperToken WorkerThreadPool::PushThread(
    std::shared_ptr<Context> const& ctx,
    std::function<void(std::shared_ptr<Context> const&)> const& fn) {
  checkContext(ctx, "PushThread");
  CheckQueuedOffRequestContext(*ctx, "a pool's helper thread");
  const std::optional<SlotHolding> holder = manager->HolderOfWorkFor(ctx);
  // On a main-thread Context the refusal's line reaches the host at once.
  LinesAfterLock lines(*this, ctx);
  std::lock_guard<std::mutex> lock(mutex);
  if (stopped) {
    lines.Log("PushThread", __LINE__, "not pushing helper thread, worker thread already shutdown",
              LogLevel_Info);
    throw ClientException(2,
                          std::string("PushThread") + ": " +
                              "WorkerThreadPool helper thread generation interrupted by shutdown",
                          static_cast<InternalErrorExtendedCode>(108));
  }
  std::lock_guard<std::mutex> helper_lock(helperMutex);
  HelperToken const token = ++lastHelperToken;
  CancelableThread helper;
  helper.SetThread(
      ctx, "helper_thread", [this, fn, token, holder](std::shared_ptr<Context> const& c) {
        const MailAppSlots::ThreadBinding bound = manager->MailSlots()->BindThisThread(holder);
        try {
          fn(c);
        } catch (std::exception const& e) {
          // A helper its owner's take-down ended is no failure, as a task is not.
          Log(c, nullptr, "operator()", __LINE__,
              std::string("helper thread failed with exception: ") + e.what(),
              FailureLogLevel(std::current_exception()));
        } catch (...) {
          Log(c, nullptr, "operator()", __LINE__, "helper thread failed with unknown exception",
              LogLevel_Error);
        }
        PushTask(c, [this, token](std::shared_ptr<Context> const&) { joinHelperThread(token); });
      });
  helperThreads.emplace(token, std::move(helper));
  return token;
}

CancelableThread WorkerThreadPool::takeHelper(HelperToken token) {
  std::lock_guard<std::mutex> lock(helperMutex);
  CancelableThread helper;
  auto it = helperThreads.find(token);
  if (it != helperThreads.end()) {
    helper = std::move(it->second);
    helperThreads.erase(it);
  }
  return helper;
}

void WorkerThreadPool::joinHelperThread(HelperToken token) { takeHelper(token).Join(); }

void WorkerThreadPool::StopHelperThread(HelperToken token) { takeHelper(token).Stop(); }

void WorkerThreadPool::CancelHelperThread(HelperToken token) {
  std::shared_ptr<Context> helper_ctx;
  {
    std::lock_guard<std::mutex> lock(helperMutex);
    auto it = helperThreads.find(token);
    if (it != helperThreads.end()) helper_ctx = it->second.Ctx();
  }
  // The cancel callbacks run here, after the lock is released: they may
  // reach the host, take a lock of their own or call back into the pool.
  // The helper may end and be forgotten meanwhile; its Context stays alive
  // through helper_ctx.
  CancelableThread::CancelCtx(helper_ctx);
}

}  // namespace jexobase
