#include "core/take_down_budget.h"

#include <algorithm>
#include <exception>
#include <optional>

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
  spent_->on_clock.last = ReadingOf(*clock_);
  spent_->on_system.last = ReadingOf(*g_systemClock);
  spent_->on_steady.last = ReadingOf(*steady_);
  if (!spent_->on_steady.last) {
    // The waits still need a clock that tells how far the take-down has
    // gone, and that they can wait on: the system's steady time.
    steady_ = g_systemClock;
    spent_->on_steady.last = ReadingOf(*steady_);
  }
  spent_->on_steady.lost = !spent_->on_steady.last;
}

std::chrono::nanoseconds TakeDownBudget::Spent::SpendTo(std::int64_t now) {
  // A monotonic reading behind the last one is a clock set back: how far it
  // ran forward between the two readings, either side of the step, cannot
  // be told from them, so nothing is left to wait for.
  if (last && now < *last) lost = true;
  if (lost) return std::chrono::nanoseconds(0);
  if (last) {
    const std::chrono::nanoseconds moved(now - *last);
    by = moved < kWhole - by ? by + moved : std::chrono::nanoseconds(kWhole);
  }
  last = now;
  return Left();
}

std::chrono::nanoseconds TakeDownBudget::Spent::Left() const {
  return lost ? std::chrono::nanoseconds(0) : kWhole - by;
}

std::chrono::nanoseconds TakeDownBudget::Left() const {
  const std::optional<std::int64_t> on_steady = ReadingOf(*steady_);
  const std::optional<std::int64_t> on_system =
      on_steady ? std::nullopt : ReadingOf(*g_systemClock);
  const std::optional<std::int64_t> on_clock = ReadingOf(*clock_);
  const std::lock_guard<std::mutex> lock(spent_->mutex);
  std::chrono::nanoseconds steady_left(0);
  if (on_steady) {
    steady_left = spent_->on_steady.SpendTo(*on_steady);
  } else if (on_system) {
    // How far the steady clock ran since its last reading is not known
    // here: the system's time since the start bounds what is left beside
    // what the steady clock had spent.
    steady_left = std::min(spent_->on_steady.Left(), spent_->on_system.SpendTo(*on_system));
  }
  return std::min(steady_left,
                  on_clock ? spent_->on_clock.SpendTo(*on_clock) : spent_->on_clock.Left());
}

IClock& TakeDownBudget::Steady() const { return ReadingOf(*steady_) ? *steady_ : *g_systemClock; }

bool TakeDownBudget::WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            const std::function<bool()>& pred) const {
  // The wait is the steady clock's, whose time runs whatever the host's
  // clock does; a wait's own deadline lies on the clock's scale, which a
  // step back moves away, so each move of the clock wakes the wait, which
  // ends once the budget is spent on either clock however far a reading
  // went back.
  for (std::chrono::nanoseconds left = Left(); left.count() > 0; left = Left()) {
    if (Steady().cond_wait_for(&cv, lock, left,
                               [this, &pred] { return pred() || Left().count() == 0; })) {
      break;
    }
  }
  return pred();
}

TakeDownBudget TakeDownClocks::Begin() {
  IClock* const set_steady = steady_.load();
  IClock& steady = set_steady != nullptr ? *set_steady : system_;
  IClock* const host = host_.load();
  return host != nullptr ? TakeDownBudget(*host, steady) : TakeDownBudget(steady);
}

}  // namespace jexobase
