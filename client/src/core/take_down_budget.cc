#include "core/take_down_budget.h"

#include <exception>

namespace jexobase {

TakeDownBudget::TakeDownBudget(IClock& clock) : clock_(&clock), spent_(std::make_shared<Spent>()) {
  try {
    spent_->last = clock.MonotonicTime();
    spent_->trusted = true;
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
  // A monotonic reading behind the last one is a clock set back: how far it
  // ran forward between the two readings, either side of the step, cannot
  // be told from them, so nothing is left to wait for, as with a clock that
  // cannot be read.
  if (now < spent_->last) spent_->trusted = false;
  if (!spent_->trusted) return std::chrono::nanoseconds(0);
  const std::chrono::nanoseconds moved(now - spent_->last);
  spent_->by = moved < kWhole - spent_->by ? spent_->by + moved : std::chrono::nanoseconds(kWhole);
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
