#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/labeling_logger.h"
#include "runtime/background_task/background_task_runner.h"
#include "runtime/background_task/i_background_task.h"
#include "runtime/contextified.h"

namespace jexobase {
class Context;
class GlobalContext;
}  // namespace jexobase

namespace jexobase::background_task {

// The background tasks of one signed-in user, by name. The owner calls
// Shutdown before destroying the manager; the destructor stops nothing.
// Lock order: the manager's mutex before a runner's.
class BackgroundTaskManager : public Contextified, public LabelingLogger {
 public:
  // The context is not owned; its logger must be set. Every run of every
  // task gets a Context from new_run_context.
  BackgroundTaskManager(GlobalContext* gctx, NewRunContext new_run_context);
  ~BackgroundTaskManager() override;

  BackgroundTaskManager(const BackgroundTaskManager&) = delete;
  BackgroundTaskManager& operator=(const BackgroundTaskManager&) = delete;

  // Starts the task's runner. Throws ClientException 1/105 after Shutdown
  // and InternalError 1/106 "task already exists: <name>" for a name already
  // registered; the refused task never runs.
  void RegisterTask(std::unique_ptr<IBackgroundTask>&& task);
  // Makes the named task run now; a name that is not registered is only
  // logged. Throws ClientException 1/105 after Shutdown.
  void TriggerTaskOnce(const std::string& name);
  // Refuses all further calls, then shuts every runner down (each waits for
  // its run in progress) and destroys them. Later calls return at once.
  void Shutdown(const std::shared_ptr<Context>& ctx);

 private:
  NewRunContext new_run_context_;
  std::mutex mutex_;
  bool shutdown_ = false;
  std::unordered_map<std::string, std::unique_ptr<BackgroundTaskRunner>> runners_;
};

}  // namespace jexobase::background_task
