#pragma once

#include <memory>
#include <utility>

#include "runtime/task.h"

namespace jexobase {

// A new task of type T, built from `args` (a result task's value or error
// converts into its ErrorOrResult here), ready for Manager::PushTask.
template <typename T, typename... Args>
std::unique_ptr<Task> make_unique_ptr(Args&&... args) {
  return std::make_unique<T>(std::forward<Args>(args)...);
}

}  // namespace jexobase
