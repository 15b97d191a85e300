/*
 * Queues a call's function on the pool and wraps its outcome, result or error, in the answer task
 * type named by the caller.
 */
#pragma once

// The body of Jxmail::runAsync, the frame of the e-mail object's
// asynchronous calls; included where calls are started.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "email/jxmail.h"
#include "runtime/queue_async_call.h"
#include "runtime/task.h"

namespace jexobase::jxmail {

// TaskT must be constructible from the call id and the result. The id is captured by copy, since
// the task is built only once the result exists.
template <typename R, typename TaskT>
void Jxmail::runAsync(
    std::string const& call_id, std::string const& operation,
    std::function<ErrorOrResult<R, ErrorDesc>(std::shared_ptr<Context> const&)> const& fn) const {
  queueAsyncCall<R>(
      GCtx(), pool(), mainThreadCtx(), operation, fn,
      [call_id](ErrorOrResult<R, ErrorDesc> result) {
        return std::unique_ptr<Task>(std::make_unique<TaskT>(call_id, std::move(result)));
      });
}

// For answers about a user setting: TaskT takes the setting type between call id and result.
template <typename R, typename TaskT>
void Jxmail::runAsync(
    std::string const& call_id, UserSettingType const& setting_type, std::string const& operation,
    std::function<ErrorOrResult<R, ErrorDesc>(std::shared_ptr<Context> const&)> const& fn) const {
  queueAsyncCall<R>(GCtx(), pool(), mainThreadCtx(), operation, fn,
                    [call_id, setting_type](ErrorOrResult<R, ErrorDesc> result) {
                      return std::unique_ptr<Task>(
                          std::make_unique<TaskT>(call_id, setting_type, std::move(result)));
                    });
}

}  // namespace jexobase::jxmail
