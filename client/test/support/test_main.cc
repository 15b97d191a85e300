#include <gtest/gtest.h>

#include "core/host_wait_check.h"
#include "support/host_wait_check_logs_only.h"

// A wait for the host with a mutex held, or a worker-only mutex taken inside
// a public call, fails the running test, whichever thread it is on.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!jexobase::testing::HostWaitCheckOnlyLogs()) {
    jexobase::SetHeldMutexReport(&jexobase::testing::FailRunningTest);
  }
  return RUN_ALL_TESTS();
}
