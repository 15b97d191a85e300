#include "phone/call_end.h"

#include <string>
#include <utility>
#include <vector>

#include "runtime/wrapping_task.h"

namespace jexobase::phone {

namespace {

class UntilCallEndedTask : public WrappingTask {
 public:
  UntilCallEndedTask(std::shared_ptr<const CallEnd> call, std::unique_ptr<Task> task)
      : call_(std::move(call)), task_(std::move(task)) {}

  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override {
    if (call_->Ended()) return {};
    return runWrapped(input);
  }

 private:
  Task* wrapped() const override { return task_.get(); }

  std::shared_ptr<const CallEnd> call_;
  std::unique_ptr<Task> task_;
};

}  // namespace

std::unique_ptr<Task> untilCallEnded(std::shared_ptr<const CallEnd> call,
                                     std::unique_ptr<Task> task) {
  return std::make_unique<UntilCallEndedTask>(std::move(call), std::move(task));
}

}  // namespace jexobase::phone
