#pragma once

#include "core/ordered_mutex.h"

namespace jexobase::testing {

// The report of every test program for a lock taken out of its order
// (core/ordered_mutex.h): the running test fails, whichever thread took it.
void FailRunningTestOnLockOrder(LockRank taken, LockRank held);

}  // namespace jexobase::testing
