#include "support/take_down_spender.h"

#include <cstddef>
#include <utility>

#include "core/take_down_budget.h"

namespace jexobase::testing {

TakeDownSpender::TakeDownSpender(ManualClock& clock) : TakeDownSpender(clock, {}) {}

TakeDownSpender::TakeDownSpender(ManualClock& clock,
                                 std::vector<std::chrono::nanoseconds> first_moves)
    : clock_(clock), spender_([this, moves = std::move(first_moves)] {
        std::size_t made = 0;
        while (!done_) {
          // A move still owed to a wait is one it has not seen yet.
          if (clock_.waiters() > 0 && !clock_.owes_wakes()) {
            const std::chrono::nanoseconds move =
                made < moves.size() ? moves[made++]
                                    : std::chrono::nanoseconds(TakeDownBudget::kWhole);
            if (move.count() > 0) moved_forward_ = moved_forward_.load() + move;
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
