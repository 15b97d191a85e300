#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/manager.h"
#include "support/patience.h"

namespace jexobase::testing {

// A host task queue that tells the test when tasks have been queued, so a
// test playing the host's main thread can run the queue exactly once a
// worker's task is there, instead of polling.
class PushSignallingManager : public Manager {
 public:
  using Manager::Manager;

  void PushTask(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task) override;
  void PushFrontTask(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task) override;

  // Waits until at least n tasks were queued in all (follow-ups included);
  // false when the real-time limit passes first.
  bool WaitForPushes(std::size_t n, std::chrono::milliseconds limit = kPatience);
  std::size_t pushes() const;

 private:
  void counted();

  mutable std::mutex mutex_;
  std::condition_variable pushed_;
  std::size_t pushes_ = 0;
};

}  // namespace jexobase::testing
