#include "meeting/paced_budget.h"

#include <algorithm>

namespace jexobase {

PacedBudget::PacedBudget(int capacity, std::chrono::nanoseconds refill)
    : capacity_(capacity), refill_(refill.count()), left_(capacity) {}

void PacedBudget::refillTo(std::int64_t now) {
  if (left_ >= capacity_) {
    // Full: the next write comes back a whole span after the next spend,
    // never from credit saved while nothing was spent.
    refilled_at_ = now;
    return;
  }
  if (now <= refilled_at_) return;
  std::int64_t const back = (now - refilled_at_) / refill_;
  if (back == 0) return;
  left_ = static_cast<int>(std::min<std::int64_t>(capacity_, left_ + back));
  refilled_at_ = left_ >= capacity_ ? now : refilled_at_ + back * refill_;
}

bool PacedBudget::TrySpend(std::int64_t now) {
  refillTo(now);
  if (left_ == 0) return false;
  --left_;
  return true;
}

std::chrono::nanoseconds PacedBudget::UntilNext(std::int64_t now) {
  refillTo(now);
  if (left_ > 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(refilled_at_ + refill_ - now);
}

}  // namespace jexobase
