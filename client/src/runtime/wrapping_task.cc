#include "runtime/wrapping_task.h"

namespace jexobase {

void WrappingTask::AfterRun() {
  Task::AfterRun();
  if (Task* const task = wrapped()) task->AfterRun();
}

std::string WrappingTask::GetType() const {
  const Task* const task = wrapped();
  return task != nullptr ? task->GetType() : "WrappingTask";
}

bool WrappingTask::IsFlushable() const {
  const Task* const task = wrapped();
  return task != nullptr && task->IsFlushable();
}

bool WrappingTask::DelayDeallocate() {
  Task* const task = wrapped();
  return task != nullptr && task->DelayDeallocate();
}

bool WrappingTask::IsAwaited() const {
  const Task* const task = wrapped();
  return Task::IsAwaited() || (task != nullptr && task->IsAwaited());
}

bool WrappingTask::CallsHostApp() const {
  const Task* const task = wrapped();
  return task != nullptr && task->CallsHostApp();
}

std::shared_ptr<AwaitedDeletions> WrappingTask::AwaitedBy() const {
  const Task* const task = wrapped();
  return task != nullptr ? task->AwaitedBy() : nullptr;
}

std::vector<std::unique_ptr<Task>> WrappingTask::runWrapped(TaskInput const& input) {
  Task& task = *wrapped();
  task.SetContext(ctx_);
  return task.Run(input);
}

}  // namespace jexobase
