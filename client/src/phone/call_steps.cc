#include "phone/call_steps.h"

#include <utility>

namespace jexobase::phone {

void CallSteps::Run(std::function<void()> step) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(step));
    if (running_) return;
    running_ = true;
  }
  for (;;) {
    std::function<void()> next;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.empty()) {
        running_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      next();
    } catch (...) {
      // A step reports its own failure; one it could not report leaves the
      // steps behind it to run all the same.
    }
  }
}

}  // namespace jexobase::phone
