#include "core/take_down_budget.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace jexobase {

namespace {

// The clock's monotonic reading, or none when it cannot be read.
std::optional<std::int64_t> ReadingOf(const IClock& clock) {
  try {
    return clock.MonotonicTime();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

TakeDownBudget::TakeDownBudget(IClock& clock, IClock& steady)
    : clock_(&clock), steady_(&steady), spent_(std::make_shared<BothSpent>()) {
  // A clock that cannot be read leaves the take-down nothing to wait for.
  for (auto [on, spent] : {std::pair{clock_, &spent_->on_clock}, {steady_, &spent_->on_steady}}) {
    if (const std::optional<std::int64_t> start = ReadingOf(*on)) {
      spent->last = *start;
      spent->trusted = true;
    }
  }
}

std::chrono::nanoseconds TakeDownBudget::Spent::SpendTo(std::int64_t now) {
  // A monotonic reading behind the last one is a clock set back: how far it
  // ran forward between the two readings, either side of the step, cannot
  // be told from them, so nothing is left to wait for, as with a clock that
  // cannot be read.
  if (now < last) trusted = false;
  if (!trusted) return std::chrono::nanoseconds(0);
  const std::chrono::nanoseconds moved(now - last);
  by = moved < kWhole - by ? by + moved : std::chrono::nanoseconds(kWhole);
  last = now;
  return kWhole - by;
}

std::chrono::nanoseconds TakeDownBudget::Left() const {
  const std::optional<std::int64_t> on_clock = ReadingOf(*clock_);
  const std::optional<std::int64_t> on_steady = ReadingOf(*steady_);
  if (!on_clock || !on_steady) return std::chrono::nanoseconds(0);
  const std::lock_guard<std::mutex> lock(spent_->mutex);
  return std::min(spent_->on_clock.SpendTo(*on_clock), spent_->on_steady.SpendTo(*on_steady));
}

bool TakeDownBudget::WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            const std::function<bool()>& pred) const {
  // The wait is the steady clock's, whose time runs whatever the host's
  // clock does; a wait's own deadline lies on the clock's scale, which a
  // step back moves away, so each move of the clock wakes the wait, which
  // ends once the budget is spent on either clock however far a reading
  // went back.
  for (std::chrono::nanoseconds left = Left(); left.count() > 0; left = Left()) {
    if (steady_->cond_wait_for(&cv, lock, left,
                               [this, &pred] { return pred() || Left().count() == 0; })) {
      break;
    }
  }
  return pred();
}

}  // namespace jexobase
