/*
 * Writes two debug lines per run, the chain loader's interval summary and then the network one,
 * each built by its own instrumenter.
 */
#include "service/performance_logging_task.h"

#include "core/log_level.h"
#include "instrumenters/performance_instrumenter.h"

namespace jexobase {

PerformanceLoggingTask::PerformanceLoggingTask(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(Contextified::GetLog(), "PerformanceLoggingTask") {}

background_task::BackgroundTaskSettings PerformanceLoggingTask::Settings() const {
  return {kPerformanceLoggingTaskName, 600, 15};
}

void PerformanceLoggingTask::Run(const std::shared_ptr<Context>& ctx) {
  // Held for the whole run, so both lines come from the same instrumenter even if the context is
  // given another meanwhile.
  const std::shared_ptr<PerformanceInstrumenter> instrumenter = GetPerfInstrumenter();
  Log(ctx, nullptr, __func__, __LINE__, instrumenter->GetChainLoaderInstrumenter()->LogInterval(),
      LogLevel_Debug);
  Log(ctx, nullptr, __func__, __LINE__, instrumenter->GetNetInstrumenter()->LogInterval(),
      LogLevel_Debug);
}

}  // namespace jexobase
