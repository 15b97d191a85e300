#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/slot_holding.h"
#include "runtime/task_input.h"

namespace jexobase {

class AwaitedDeletions;
class HostAnswerSignal;

// One call from the library into a host callback object, packed so that it
// can travel to the host's main thread and run there. A task is owned by one
// std::unique_ptr at a time (its producer, the host task queue, then possibly
// the queue's delayed-deallocation list) and runs at most once.
class Task {
 public:
  Task();
  Task(Task const&) = delete;
  Task& operator=(Task const&) = delete;
  virtual ~Task();

  // Makes the host call. Returns follow-up tasks, which the queue runs after
  // everything already waiting, with this task's Context.
  virtual std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) = 0;
  // Called by the queue right after a successful Run; the default completes
  // the handshake of SetupOnTaskHandled.
  virtual void AfterRun();
  // The concrete class's name, without namespace.
  virtual std::string GetType() const = 0;
  // Whether the task still reaches the host while the queue is flushed at
  // shutdown.
  virtual bool IsFlushable() const;
  // Whether the queue keeps the task alive for its hold time after the run.
  virtual bool DelayDeallocate();
  // Whether a library thread waits for the task to run: a host read that
  // hands its answer back, or a task set up with SetupOnTaskHandled.
  virtual bool IsAwaited() const;
  // Whether the task calls the host's app (a prompt, a notice, an answer)
  // rather than only its secret store: what runs for another instance of
  // the host, a peer's shadow, may only use the store.
  virtual bool CallsHostApp() const { return true; }
  // The deletions a notice to the host waits behind that this task is
  // counted among, if any: what takes the queue down while it still runs
  // fails that notice where the host still hears of it.
  virtual std::shared_ptr<AwaitedDeletions> AwaitedBy() const { return nullptr; }
  // Whether the task answers a request of the host's that it must hear of
  // even when the task goes unrun: what drops it keeps it to run where the
  // host still hears (UnrunDeletionNotices::Drop), telling it what became
  // of the request.
  virtual bool FailsUnrun() const { return false; }

  // A producer that must know when the task has run calls this before handing
  // it over and waits on the future. A task destroyed without AfterRun (not
  // run, failed, dropped) breaks the promise, so the waiter wakes with a
  // broken-promise error instead of waiting forever.
  std::future<void> SetupOnTaskHandled();
  // Notified once the future of SetupOnTaskHandled is ready, so that its
  // waiter may also wait with a deadline and wake on its cancellation; null
  // before SetupOnTaskHandled.
  const std::shared_ptr<HostAnswerSignal>& HandledSignal() const { return handled_signal_; }

  std::string Printf() const;

  // The Context of the call that produced the task; set by the queue when the
  // task is handed over or run at once.
  void SetContext(std::shared_ptr<Context> ctx) { ctx_ = std::move(ctx); }
  std::shared_ptr<Context> const& GetContext() const { return ctx_; }
  // The holding of the slot of the task's app (by an e-mail or voicemail
  // object over a shared queue) when the queue took the task: the one
  // object, in that holding, it may reach. Bound once (the queue's first
  // take wins); none for a task of an app set for good.
  void BindToSlotHolder(std::optional<SlotHolding> holder) {
    if (!slot_holder_) slot_holder_ = holder;
  }
  std::optional<SlotHolding> SlotHolder() const { return slot_holder_; }

 protected:
  // Writes "name: details trace=<trace>" to the host at debug level.
  void log_task(std::string const& name, TaskInput const& input, std::string const& details) const;

  std::shared_ptr<std::promise<void>> on_handled_;
  std::shared_ptr<HostAnswerSignal> handled_signal_;
  std::shared_ptr<Context> ctx_;

 private:
  std::optional<SlotHolding> slot_holder_;
};

// The log trace of a possibly missing Context; empty without one.
std::string taskLogTrace(std::shared_ptr<Context> const& ctx);

}  // namespace jexobase
