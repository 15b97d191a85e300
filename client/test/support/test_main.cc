#include <gtest/gtest.h>

#include "core/host_wait_check.h"
#include "support/held_mutex_failure.h"

// A wait for the host with a mutex held, a host callback made with one held,
// or a worker-only mutex taken inside a public call, fails the running test,
// whichever thread it is on.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  jexobase::SetHeldMutexReport(&jexobase::testing::FailRunningTest);
  return RUN_ALL_TESTS();
}
