#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "runtime/host_answer_signal.h"
#include "runtime/task.h"

namespace jexobase {

class Manager;

// Reads one entry of the host's secret store on the main thread and hands it
// to a waiting caller through its promise. Every failure goes into the
// promise; after one the task asks to be kept for the queue's hold time.
class SecretStoreGetTask : public Task {
 public:
  // Holds a secret: wiped when destroyed.
  struct Result {
    Result() = default;
    Result(Result const&) = default;
    Result(Result&&) = default;
    Result& operator=(Result const&) = default;
    Result& operator=(Result&&) = default;
    ~Result();

    std::vector<uint8_t> value;
    // Whether the value is not empty.
    bool found = false;
  };

  // The promise is owned, so a caller that stopped waiting leaves nothing
  // behind that the task touches. The signal, when given, is notified once
  // the promise is fulfilled or abandoned.
  SecretStoreGetTask(std::string const& key, std::promise<Result>&& promise,
                     std::shared_ptr<HostAnswerSignal> signal = nullptr);
  ~SecretStoreGetTask() override;

  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "SecretStoreGetTask"; }
  bool CallsHostApp() const override { return false; }
  bool DelayDeallocate() override { return delay_deallocate_; }
  bool IsAwaited() const override { return signal_ != nullptr; }

  // Reads the entry into value and returns whether it was found (not empty).
  // A store that cannot be reached gives InternalError 1 / 88 "failed to
  // access secret store". On the main thread the read runs at once; on a
  // worker it waits for the host's Heartbeat, at most kTimeout of `clock`
  // (the caller's), and then throws InternalError 1 / 87 "SecretStoreGet
  // timed out"; a cancelled ctx ends the wait at once with
  // ContextCanceledException.
  static bool RunSync(Manager& manager, IClock& clock, std::shared_ptr<Context> const& ctx,
                      std::string const& key, std::vector<uint8_t>& value);
  static constexpr std::chrono::seconds kTimeout{5};

 private:
  std::string key_;
  std::promise<Result> promise_;
  std::shared_ptr<HostAnswerSignal> signal_;
  bool delay_deallocate_ = false;
};

}  // namespace jexobase
