#include "core/take_down_budget.h"

#include <exception>

namespace jexobase {

TakeDownBudget::TakeDownBudget(IClock& clock) : clock_(&clock), spent_(std::make_shared<Spent>()) {
  try {
    spent_->last = clock.MonotonicTime();
    spent_->readable = true;
  } catch (const std::exception&) {
    // The take-down goes on without waiting for anyone.
  }
}

std::chrono::nanoseconds TakeDownBudget::Left() const {
  std::int64_t now = 0;
  try {
    now = clock_->MonotonicTime();
  } catch (const std::exception&) {
    return std::chrono::nanoseconds(0);
  }
  const std::lock_guard<std::mutex> lock(spent_->mutex);
  if (!spent_->readable) return std::chrono::nanoseconds(0);
  // Only a forward move spends it: a clock set back has not given the
  // take-down time to wait again.
  if (now > spent_->last) {
    const std::chrono::nanoseconds moved(now - spent_->last);
    spent_->by =
        moved < kWhole - spent_->by ? spent_->by + moved : std::chrono::nanoseconds(kWhole);
  }
  spent_->last = now;
  return kWhole - spent_->by;
}

bool TakeDownBudget::WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            const std::function<bool()>& pred) const {
  // A wait's own deadline lies on the clock's scale, which a step back moves
  // away; each move of the clock wakes the wait, which ends once the budget
  // is spent however far the clock's reading went back.
  for (std::chrono::nanoseconds left = Left(); left.count() > 0; left = Left()) {
    if (clock_->cond_wait_for(&cv, lock, left,
                              [this, &pred] { return pred() || Left().count() == 0; })) {
      break;
    }
  }
  return pred();
}

}  // namespace jexobase
