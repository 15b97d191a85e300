#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.h"

namespace jexobase {

// The one time an owner's take-down (its Uninit) may spend waiting for what
// the host's other threads hold, from the take-down's start: every wait of
// the take-down (the queue's for tasks set aside or in hand, the loan's for
// its borrowers' calls) waits only for what is left of it, and once it is
// spent waits not at all, so that Uninit returns within a second whatever
// the host has left unanswered. It is spent by the forward moves of two
// clocks, the host's and a steady one that runs whatever the host's does
// (the system's steady time), and ends as soon as either has spent it: a
// host's clock that stands still keeps no wait going. A clock that reads
// behind an earlier reading (a host's clock set back) leaves nothing to
// wait for: how far it ran either side of the step cannot be told. A
// host's clock that cannot be read spends nothing by that reading, and the
// steady clock alone bounds the waits meanwhile. A steady clock that cannot
// be read gives way to the system's steady time: for good when it cannot be
// read as the budget starts, and on a thread that cannot read it (a clock
// read on the thread that began the budget, but not on the one that waits)
// for that thread's readings and waits, counted from the budget's start.
// Copies share what was spent.
class TakeDownBudget {
 public:
  // The whole of it: inside Uninit's second, with room for the joins and
  // the host calls of the take-down's other steps.
  static constexpr std::chrono::milliseconds kWhole{500};

  // Starts now, on the host's `clock` and on `steady`, which may be the
  // same clock; both outlive every copy.
  TakeDownBudget(IClock& clock, IClock& steady);
  // Starts now on one clock that stands for both: the library's own, which
  // is steady.
  explicit TakeDownBudget(IClock& clock) : TakeDownBudget(clock, clock) {}

  // What is left of it; zero once spent. Safe from any thread.
  std::chrono::nanoseconds Left() const;
  // Waits on `cv`, with `lock` held, until `pred` holds or the budget is
  // spent: pred's last value.
  bool WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              const std::function<bool()>& pred) const;
  // The clock a wait that takes its own clock and bound (a host gate's)
  // waits on, for what is Left(): the steady one, or the system's on a
  // thread that cannot read it.
  IClock& Steady() const;

 private:
  // What one clock's forward moves have spent since its first reading, and
  // its last reading; nothing left once the clock went back (or when no
  // steady clock could be read at the start).
  struct Spent {
    std::optional<std::int64_t> last;
    bool lost = false;
    std::chrono::nanoseconds by{0};

    // Spends it by how far the clock moved on to `now`; what is left.
    std::chrono::nanoseconds SpendTo(std::int64_t now);
    // What is left, spending nothing.
    std::chrono::nanoseconds Left() const;
  };
  struct BothSpent {
    std::mutex mutex;
    Spent on_clock;
    Spent on_steady;
    // The system's steady time from the start, read only where the steady
    // clock cannot be.
    Spent on_system;
  };

  IClock* clock_;
  IClock* steady_;
  std::shared_ptr<BothSpent> spent_;
};

// The clocks an owner's take-down budgets run on: the host's, once the
// owner has one, and a steady one (the system's steady time unless a test
// set another). A budget begins on whichever thread takes the owner down,
// while the host's thread may be making a life (and the host's clock with
// it) or setting either clock: each is kept here in one atomic slot, set
// by the owner wherever its clock changes, and a budget reads nothing
// else. Neither clock is owned; both outlive every budget.
class TakeDownClocks {
 public:
  // Null leaves no host clock: the steady one alone bounds the take-down.
  void SetHost(IClock* clock) { host_ = clock; }
  // Null sets the system's back.
  void SetSteady(IClock* clock) { steady_ = clock; }
  // A budget that starts now on both.
  TakeDownBudget Begin();

 private:
  SystemClock system_;
  std::atomic<IClock*> host_{nullptr};
  std::atomic<IClock*> steady_{nullptr};
};

}  // namespace jexobase
