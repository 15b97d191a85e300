#pragma once

// The frame of an asynchronous call of an object that works over the
// service's user (the e-mail and voicemail objects): the work runs on the
// object's pool and its answer goes to the host as a task on the user's
// Manager.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/run_with_catch.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/on_async_call_error.h"
#include "runtime/task.h"
#include "runtime/worker_thread_pool.h"

namespace jexobase {

// Queues `work` on `pool` under `ctx` (a main-thread context) and answers
// with the task `make_task` makes of its result, or of what it threw as an
// error of `operation`; a failed error first tells onAsyncCallError. When
// the work cannot be queued, the answer of that error runs at once. Nothing
// happens without a pool or a context with a Manager.
template <typename R>
void queueAsyncCall(
    GlobalContext* gctx, WorkerThreadPool* pool, std::shared_ptr<Context> const& ctx,
    std::string const& operation,
    std::function<ErrorOrResult<R, ErrorDesc>(std::shared_ptr<Context> const&)> const& work,
    std::function<std::unique_ptr<Task>(ErrorOrResult<R, ErrorDesc>)> const& make_task) {
  if (gctx == nullptr || !gctx->HasManager() || pool == nullptr) return;
  const ErrorOrResult<std::nullptr_t, ErrorDesc> queued =
      runWithCatch<std::nullptr_t>(operation, [&] {
        // The job keeps its own copies: the caller's arguments are gone
        // before it runs.
        auto job = [gctx, operation, work, make_task](std::shared_ptr<Context> const& worker_ctx) {
          ErrorOrResult<R, ErrorDesc> result =
              runWithCatch<R>(operation, [&work, &worker_ctx] { return work(worker_ctx); });
          if (!result.is_result()) {
            onAsyncCallError(gctx, worker_ctx, result.get_error().get_error_code());
          }
          gctx->GetManager()->PushTask(worker_ctx, make_task(std::move(result)));
        };
        // The future is dropped: the host's thread never waits for the work.
        pool->PushTask(ctx, job);
        return ErrorOrResult<std::nullptr_t, ErrorDesc>(nullptr);
      });
  if (!queued.is_result()) {
    gctx->GetManager()->PushOrRunTask(ctx, make_task(queued.get_error()));
  }
}

}  // namespace jexobase
