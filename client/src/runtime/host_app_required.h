#pragma once

#include <string>
#include <utility>

#include "core/internal_error.h"
#include "runtime/host_call.h"

namespace jexobase {

// The host app a task must call; a task queued on a Manager that does not
// serve that app fails with a clear error instead of calling through null.
template <typename App>
App& hostAppRequired(App* app, std::string const& task_type, char const* app_name) {
  if (app == nullptr) {
    throw InternalError(1, task_type + ": no " + app_name, EXT_CODE_NONE);
  }
  return *app;
}

// The same for one host call: the call is made through what this returns,
// within the expression that asked for it.
template <typename App>
HostCall<App> hostAppRequired(HostCall<App>&& call, std::string const& task_type,
                              char const* app_name) {
  if (!call) {
    throw InternalError(1, task_type + ": no " + app_name, EXT_CODE_NONE);
  }
  return std::move(call);
}

}  // namespace jexobase
