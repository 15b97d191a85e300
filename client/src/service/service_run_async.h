#pragma once

// The body of Service::runAsync, the frame of the service's asynchronous
// operations; included where operations are started.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/log_level.h"
#include "core/run_with_catch.h"
#include "runtime/make_unique_ptr.h"
#include "runtime/manager.h"
#include "runtime/on_async_call_error.h"
#include "runtime/worker_thread_pool.h"
#include "service/service.h"
#include "service/service_tasks.h"

namespace jexobase {

template <typename R, typename TaskT>
void Service::runAsync(
    const std::string& request_id, const std::string& operation,
    const std::function<ErrorOrResult<R, ErrorDesc>(const std::shared_ptr<Context>&)>& body) const {
  std::shared_ptr<WorkerThreadPool> pool;
  Manager* manager = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    pool = pool_;
    manager = manager_.get();
  }
  if (manager == nullptr || pool == nullptr) return;

  std::shared_ptr<Context> ctx;
  try {
    ctx = mainThreadCtx();
    // The job keeps its own copies: the caller's arguments are gone before
    // it runs.
    auto job = [this, request_id, operation, body](const std::shared_ptr<Context>& worker_ctx) {
      GlobalContext* const gctx = GCtx();
      ErrorOrResult<R, ErrorDesc> result =
          runWithCatch<R>(operation, [&body, &worker_ctx] { return body(worker_ctx); });
      if (!result.is_result()) {
        onAsyncCallError(gctx, worker_ctx, result.get_error().get_error_code());
      }
      GetManager()->PushTask(worker_ctx, std::make_unique<TaskT>(request_id, std::move(result)));
    };
    const ErrorOrResult<std::nullptr_t, ErrorDesc> handed_off =
        runWithCatch<std::nullptr_t>(operation, [&] {
          // The future is dropped: the host's thread never waits for the work.
          pool->PushTask(ctx, job);
          return ErrorOrResult<std::nullptr_t, ErrorDesc>(nullptr);
        });
    if (!handed_off.is_result()) {
      manager->PushTask(ctx, make_unique_ptr<TaskT>(request_id, handed_off.get_error()));
    }
  } catch (...) {
    // Nothing reaches the host's thread; the request ends without an answer.
    Log(ctx, nullptr, "runAsync", __LINE__,
        "dropping " + operation + ": " + GetExceptionMessage(std::current_exception()),
        LogLevel_Error);
  }
}

}  // namespace jexobase
