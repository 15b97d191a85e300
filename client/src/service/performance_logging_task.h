#pragma once

#include <memory>
#include <string>

#include "core/labeling_logger.h"
#include "runtime/background_task/background_task_settings.h"
#include "runtime/background_task/i_background_task.h"
#include "runtime/contextified.h"

namespace jexobase {

inline const std::string kPerformanceLoggingTaskName = "PerformanceLoggingTask";

// Every ten minutes, logs what the user's loading and key-server
// instrumenters gathered since the last run.
class PerformanceLoggingTask : public Contextified,
                               public LabelingLogger,
                               public background_task::IBackgroundTask {
 public:
  explicit PerformanceLoggingTask(GlobalContext* gctx);

  background_task::BackgroundTaskSettings Settings() const override;
  void Run(const std::shared_ptr<Context>& ctx) override;
};

}  // namespace jexobase
