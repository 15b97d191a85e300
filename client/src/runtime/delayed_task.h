#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "runtime/task.h"

namespace jexobase {

// A task that has run but is kept alive for a while, for code that may still
// refer to it shortly after its run. The while is measured on the steady
// clock: a step of the civil clock neither frees the task early nor keeps it
// for the length of the step.
struct DelayedTask {
  DelayedTask(std::unique_ptr<Task>&& task, std::chrono::steady_clock::time_point delayed_at)
      : task(std::move(task)), delayed_at(delayed_at) {}

  // Whether more than hold whole milliseconds have passed since it was put
  // aside.
  bool Expired(std::chrono::milliseconds hold) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 delayed_at) > hold;
  }

  std::unique_ptr<Task> task;
  std::chrono::steady_clock::time_point delayed_at;
};

}  // namespace jexobase
