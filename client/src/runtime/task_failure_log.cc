#include "runtime/task_failure_log.h"

#include "api/i_app_common.h"
#include "core/log_level.h"
#include "runtime/task_input.h"

namespace jexobase {

void LogTaskFailure(const TaskInput& input, const std::string& what, const std::exception& e) {
  if (const HostCall<IAppCommon> app = input.AppCommon()) {
    app->OnJexobaseLog(what + " failed: " + e.what(), LogLevel_Error);
  }
}

}  // namespace jexobase
