#include "runtime/background_task/background_task_manager.h"

#include <utility>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/log_level.h"

namespace jexobase::background_task {
namespace {

constexpr auto kExtCodeShutdown = static_cast<InternalErrorExtendedCode>(105);
constexpr auto kExtCodeTaskExists = static_cast<InternalErrorExtendedCode>(106);

}  // namespace

BackgroundTaskManager::BackgroundTaskManager(GlobalContext* gctx, NewRunContext new_run_context)
    : Contextified(gctx),
      LabelingLogger(Contextified::GetLog(), "BackgroundTaskManager"),
      new_run_context_(std::move(new_run_context)) {}

BackgroundTaskManager::~BackgroundTaskManager() = default;

void BackgroundTaskManager::RegisterTask(std::unique_ptr<IBackgroundTask>&& new_task) {
  // Taken over at once, so that a refused task is discarded here.
  std::unique_ptr<IBackgroundTask> task = std::move(new_task);
  if (!task) throw ClientException(1, "RegisterTask: task is a nullptr", EXT_CODE_NONE);
  const std::string name = task->Settings().name;
  const auto ctx = Context::NewAnyThreadContext(Context::NONE);
  Log(ctx, nullptr, __func__, __LINE__, "name: " + name, LogLevel_Debug);

  std::lock_guard<std::mutex> lock(mutex_);
  if (shutdown_) throw ClientException(1, "RegisterTask: shutdown", kExtCodeShutdown);
  if (runners_.count(name) != 0) {
    throw InternalError(1, "task already exists: " + name, kExtCodeTaskExists);
  }
  runners_.emplace(
      name, std::make_unique<BackgroundTaskRunner>(GCtx(), new_run_context_, std::move(task)));
}

void BackgroundTaskManager::TriggerTaskOnce(const std::string& name) {
  const auto ctx = Context::NewAnyThreadContext(Context::NONE);
  Log(ctx, nullptr, __func__, __LINE__, "name: " + name, LogLevel_Debug);

  std::lock_guard<std::mutex> lock(mutex_);
  if (shutdown_) throw ClientException(1, "TriggerTaskOnce: shutdown", kExtCodeShutdown);
  const auto it = runners_.find(name);
  if (it == runners_.end()) {
    Log(ctx, nullptr, __func__, __LINE__, "task not found: " + name, LogLevel_Debug);
    return;
  }
  it->second->TriggerOnce(ctx);
}

void BackgroundTaskManager::Shutdown(const std::shared_ptr<Context>& ctx) {
  std::unordered_map<std::string, std::unique_ptr<BackgroundTaskRunner>> runners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_) return;
    runners = std::move(runners_);
    runners_.clear();
    shutdown_ = true;
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "shutting down " + std::to_string(runners.size()) + " tasks", LogLevel_Debug);
  for (auto& [name, runner] : runners) {
    Log(ctx, nullptr, __func__, __LINE__, "shutting down: " + name, LogLevel_Debug);
    runner->Shutdown(ctx);
  }
}

}  // namespace jexobase::background_task
