#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace jexobase {

// A task that runs another in its place, on a condition of its own (its
// record unchanged, its call not ended, its turn among its name's tasks).
// Whatever the queue and the take-down ask of a task they get from the one
// it runs, here for every wrapper: a deletion wrapped is still flushed at
// shutdown, still a store-only task for a peer's shadow, still awaited by
// its waiter, and still counted among the deletions a notice to the host
// waits behind.
class WrappingTask : public Task {
 public:
  // Completes this task's own handshake (SetupOnTaskHandled), then the
  // wrapped one's.
  void AfterRun() final;
  // The wrapped task's; a wrapper that has handed its task on names itself.
  std::string GetType() const override;
  bool IsFlushable() const final;
  bool DelayDeallocate() final;
  // Awaited when either is.
  bool IsAwaited() const final;
  bool CallsHostApp() const final;
  std::shared_ptr<AwaitedDeletions> AwaitedBy() const final;

 protected:
  // The task run in its place; null once it was handed on to another
  // wrapper, when this one answers as a task that does nothing.
  virtual Task* wrapped() const = 0;
  // Runs the wrapped task with this one's Context.
  std::vector<std::unique_ptr<Task>> runWrapped(TaskInput const& input);
};

}  // namespace jexobase
