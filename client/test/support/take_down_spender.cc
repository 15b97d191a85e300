#include "support/take_down_spender.h"

#include <cstddef>
#include <utility>

#include "core/take_down_budget.h"

namespace jexobase::testing {

TakeDownSpender::TakeDownSpender(ManualClock& clock) : TakeDownSpender(clock, {}) {}

TakeDownSpender::TakeDownSpender(ManualClock& clock,
                                 std::vector<std::chrono::nanoseconds> first_moves)
    // The clock passes every wait, a host's timers too, but only what it
    // moves while the thread taking down waits on it is that take-down's
    // waiting: a timer passed while the take-down works is not.
    : clock_(clock),
      spender_([this, moves = std::move(first_moves), taking_down = std::this_thread::get_id()] {
        std::size_t made = 0;
        while (!done_) {
          // A move still owed to a wait is one it has not seen yet; asked
          // in one look, so that a waiter gone between two looks does not
          // make a move that passes no wait.
          if (clock_.waiting_past_every_move()) {
            const std::chrono::nanoseconds move =
                made < moves.size() ? moves[made++]
                                    : std::chrono::nanoseconds(TakeDownBudget::kWhole);
            if (move.count() > 0 && clock_.waiting_in(taking_down)) {
              moved_forward_ = moved_forward_.load() + move;
            }
            clock_.Set(clock_.UTCnow() + move.count());
          }
          std::this_thread::yield();
        }
      }) {}

TakeDownSpender::~TakeDownSpender() {
  done_ = true;
  spender_.join();
}

}  // namespace jexobase::testing
