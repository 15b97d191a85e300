#pragma once

// The body of Voicemail::runAsync, the frame of the voicemail object's
// asynchronous calls; included where calls are started.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/exception_to_error_desc.h"
#include "core/log_level.h"
#include "runtime/queue_async_call.h"
#include "runtime/task.h"
#include "voicemail/voicemail.h"

namespace jexobase::voicemail {

template <typename R, typename TaskT, typename Ids>
void Voicemail::runAsync(
    Ids const& ids, std::string const& operation,
    std::function<ErrorOrResult<R, ErrorDesc>(std::shared_ptr<Context> const&)> const& fn) const {
  std::shared_ptr<Context> ctx;
  try {
    ctx = mainThreadCtx();
    queueAsyncCall<R>(
        GCtx(), pool(), ctx, operation, fn, [ids](ErrorOrResult<R, ErrorDesc> result) {
          return std::unique_ptr<Task>(std::make_unique<TaskT>(ids, std::move(result)));
        });
  } catch (...) {
    // Nothing may reach the host's thread as an exception.
    Log(ctx, nullptr, "runAsync", __LINE__,
        "dropping " + operation + ": " + GetExceptionMessage(std::current_exception()),
        LogLevel_Error);
  }
}

}  // namespace jexobase::voicemail
