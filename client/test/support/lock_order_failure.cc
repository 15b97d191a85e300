/*
 * Turns a lock-order report into a non-fatal gtest failure naming both ranks as numbers, so the
 * caller runs on.
 */
#include "support/lock_order_failure.h"

#include <gtest/gtest.h>

namespace jexobase::testing {

void FailRunningTestOnLockOrder(LockRank taken, LockRank held) {
  ADD_FAILURE() << "lock of rank " << static_cast<int>(taken) << " taken while holding rank "
                << static_cast<int>(held) << ", which it may not be taken under";
}

}  // namespace jexobase::testing
