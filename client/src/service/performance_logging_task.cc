#include "service/performance_logging_task.h"

// PLACEHOLDER: background-task owner fills this file in.

namespace jexobase {

PerformanceLoggingTask::PerformanceLoggingTask(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(nullptr, "PerformanceLoggingTask") {}
background_task::BackgroundTaskSettings PerformanceLoggingTask::Settings() const {
  return {kPerformanceLoggingTaskName, 600, 15};
}
void PerformanceLoggingTask::Run(const std::shared_ptr<Context>&) {}

}  // namespace jexobase
