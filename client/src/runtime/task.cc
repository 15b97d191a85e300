/*
 * Supplies the defaults of a task and the handshake through which a producer learns that it ran:
 * SetupOnTaskHandled makes promise and signal together, and AfterRun or the destructor settles
 * them.
 */
#include "runtime/task.h"

#include "api/i_app_common.h"
#include "core/log_level.h"
#include "runtime/host_answer_signal.h"

namespace jexobase {

Task::Task() = default;

Task::~Task() {
  // The promise is broken before its waiter is woken.
  if (on_handled_) AbandonAndNotify(*on_handled_, handled_signal_.get());
}

void Task::AfterRun() {
  if (on_handled_) {
    // The value is set before the signal, so a woken waiter finds the future ready. A promise
    // takes one value: a second AfterRun would throw.
    on_handled_->set_value();
    handled_signal_->Notify();
  }
}

bool Task::IsFlushable() const { return false; }

bool Task::DelayDeallocate() { return false; }

bool Task::IsAwaited() const { return on_handled_ != nullptr; }

std::future<void> Task::SetupOnTaskHandled() {
  on_handled_ = std::make_shared<std::promise<void>>();
  handled_signal_ = std::make_shared<HostAnswerSignal>();
  return on_handled_->get_future();
}

std::string Task::Printf() const { return GetType(); }

void Task::log_task(std::string const& name, TaskInput const& input,
                    std::string const& details) const {
  if (const HostCall<IAppCommon> app = input.AppCommon()) {
    app->OnJexobaseLog(name + ": " + details + " trace=" + taskLogTrace(ctx_), LogLevel_Debug);
  }
}

std::string taskLogTrace(std::shared_ptr<Context> const& ctx) {
  // Without a Context the logged line simply ends in "trace=".
  return ctx ? ctx->LogTrace() : std::string();
}

}  // namespace jexobase
