#pragma once

#include <chrono>
#include <cstdint>

namespace jexobase {

// A budget of writes that refills with time: it starts with `capacity`, each
// spend takes one, and one comes back every `refill` up to the capacity.
// Whoever keeps provoking writes gets a few at once and then one per span,
// never more, and never none for good. Times are monotonic nanoseconds.
// Not locked: its owner guards it.
class PacedBudget {
 public:
  PacedBudget(int capacity, std::chrono::nanoseconds refill);

  // Takes one write at `now` if the budget holds one.
  bool TrySpend(std::int64_t now);
  // How long from `now` until the budget holds a write again; zero if it
  // holds one.
  std::chrono::nanoseconds UntilNext(std::int64_t now);

 private:
  void refillTo(std::int64_t now);

  int capacity_;
  std::int64_t refill_;
  int left_;
  // When the last write came back, or the budget was last seen full.
  std::int64_t refilled_at_ = 0;
};

}  // namespace jexobase
