#include "core/take_down_budget.h"

#include <exception>

namespace jexobase {

TakeDownBudget::TakeDownBudget(IClock& clock) : clock_(&clock) {
  try {
    until_ = clock.MonotonicTime() + std::chrono::nanoseconds(kWhole).count();
    readable_ = true;
  } catch (const std::exception&) {
    // The take-down goes on without waiting for anyone.
  }
}

std::chrono::nanoseconds TakeDownBudget::Left() const {
  if (!readable_) return std::chrono::nanoseconds(0);
  try {
    return TimeUntil(*clock_, until_);
  } catch (const std::exception&) {
    return std::chrono::nanoseconds(0);
  }
}

bool TakeDownBudget::WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            const std::function<bool()>& pred) const {
  const std::chrono::nanoseconds left = Left();
  if (left.count() == 0) return pred();
  return clock_->cond_wait_for(&cv, lock, left, pred);
}

}  // namespace jexobase
