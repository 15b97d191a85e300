#pragma once

// The body of Jxmail::runAsync, the frame of the e-mail object's
// asynchronous calls; included where calls are started.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "email/jxmail.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/service_tasks.h"
#include "runtime/worker_thread_pool.h"
#include "service/run_with_catch.h"

namespace jexobase::jxmail {

template <typename R>
void Jxmail::queueAsync(
    std::string const& operation,
    std::function<ErrorOrResult<R, ErrorDesc>(std::shared_ptr<Context> const&)> const& fn,
    std::function<std::unique_ptr<Task>(ErrorOrResult<R, ErrorDesc>)> const& make_task) const {
  GlobalContext* const gctx = GCtx();
  if (gctx == nullptr || !gctx->HasManager()) return;
  const auto ctx = mainThreadCtx();
  const ErrorOrResult<std::nullptr_t, ErrorDesc> queued =
      runWithCatch<std::nullptr_t>(operation, [&] {
        // The job keeps its own copies: the caller's arguments are gone
        // before it runs.
        auto job = [gctx, operation, fn, make_task](std::shared_ptr<Context> const& worker_ctx) {
          ErrorOrResult<R, ErrorDesc> result =
              runWithCatch<R>(operation, [&fn, &worker_ctx] { return fn(worker_ctx); });
          if (!result.is_result()) {
            onAsyncCallError(gctx, worker_ctx, result.get_error().get_error_code());
          }
          gctx->GetManager()->PushTask(worker_ctx, make_task(std::move(result)));
        };
        // The future is dropped: the host's thread never waits for the work.
        pool_->PushTask(ctx, job);
        return ErrorOrResult<std::nullptr_t, ErrorDesc>(nullptr);
      });
  if (!queued.is_result()) {
    gctx->GetManager()->PushOrRunTask(ctx, make_task(queued.get_error()));
  }
}

template <typename R, typename TaskT>
void Jxmail::runAsync(
    std::string const& call_id, std::string const& operation,
    std::function<ErrorOrResult<R, ErrorDesc>(std::shared_ptr<Context> const&)> const& fn) const {
  queueAsync<R>(operation, fn, [call_id](ErrorOrResult<R, ErrorDesc> result) {
    return std::unique_ptr<Task>(std::make_unique<TaskT>(call_id, std::move(result)));
  });
}

template <typename R, typename TaskT>
void Jxmail::runAsync(
    std::string const& call_id, UserSettingType const& setting_type, std::string const& operation,
    std::function<ErrorOrResult<R, ErrorDesc>(std::shared_ptr<Context> const&)> const& fn) const {
  queueAsync<R>(operation, fn, [call_id, setting_type](ErrorOrResult<R, ErrorDesc> result) {
    return std::unique_ptr<Task>(std::make_unique<TaskT>(call_id, setting_type, std::move(result)));
  });
}

}  // namespace jexobase::jxmail
