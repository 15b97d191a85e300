#include "support/take_down_spender.h"

#include "core/take_down_budget.h"

namespace jexobase::testing {

TakeDownSpender::TakeDownSpender(ManualClock& clock)
    : clock_(clock), spender_([this] {
        while (!done_) {
          // A move still owed to a wait is one it has not seen yet.
          if (clock_.waiters() > 0 && !clock_.owes_wakes()) clock_.Advance(TakeDownBudget::kWhole);
          std::this_thread::yield();
        }
      }) {}

TakeDownSpender::~TakeDownSpender() {
  done_ = true;
  spender_.join();
}

}  // namespace jexobase::testing
