#pragma once

namespace jexobase::testing {

// The held-mutex report of every test program (core/host_wait_check.h):
// the running test fails, whichever thread waits, and the stack names the
// mutex's holder.
void FailRunningTest(const char* wait, int held);

}  // namespace jexobase::testing
