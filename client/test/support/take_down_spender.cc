#include "support/take_down_spender.h"

#include <utility>

#include "core/take_down_budget.h"

namespace jexobase::testing {

TakeDownSpender::TakeDownSpender(ManualClock& clock) : TakeDownSpender(clock, {}) {}

TakeDownSpender::TakeDownSpender(ManualClock& clock, std::chrono::nanoseconds step_back)
    : clock_(clock), spender_([this, step_back] {
        bool stepped = step_back.count() == 0;
        while (!done_) {
          // A move still owed to a wait is one it has not seen yet.
          if (clock_.waiters() > 0 && !clock_.owes_wakes()) {
            if (std::exchange(stepped, true)) {
              clock_.Advance(TakeDownBudget::kWhole);
            } else {
              clock_.Set(clock_.UTCnow() - step_back.count());
            }
          }
          std::this_thread::yield();
        }
      }) {}

TakeDownSpender::~TakeDownSpender() {
  done_ = true;
  spender_.join();
}

}  // namespace jexobase::testing
