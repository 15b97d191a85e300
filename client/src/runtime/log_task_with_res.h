#pragma once

// The log line of a task that carries the result of an asynchronous request.

#include <memory>
#include <string>

#include "api/i_app_common.h"
#include "core/context.h"
#include "core/enum_names.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/log_level.h"
#include "runtime/task.h"
#include "runtime/task_input.h"

namespace jexobase {

// Writes "<head>; is_result: <flag> result: <formatted>" or
// "<head>; is_result: false error: <error>", then " trace=<trace>", to the
// host at debug level. The head is the task's name, possibly followed by
// what the result answers ("OnManifestCreatedTask call_id: 7"). The
// formatter is called only for a result.
template <typename T, typename E, typename Formatter>
void log_task_with_res(std::shared_ptr<Context> const& ctx, std::string const& head,
                       TaskInput const& input, ErrorOrResult<T, E> const& value,
                       Formatter const& formatter) {
  const HostCall<IAppCommon> app = input.AppCommon();
  if (!app) return;
  std::string line = head + "; is_result: " + to_string(value.is_result()) + " ";
  if (value.is_result()) {
    line += "result: " + std::string(formatter(value.get_result()));
  } else {
    line += "error: " + value.get_error().printf();
  }
  line += " trace=" + taskLogTrace(ctx);
  app->OnJexobaseLog(line, LogLevel_Debug);
}

// The formatter of results that carry no value.
template <typename T>
std::string donot_log_result(T const&) {
  return std::string();
}

}  // namespace jexobase
