#include <gtest/gtest.h>

#include "core/host_wait_check.h"
#include "support/host_wait_check_logs_only.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// A wait for the host with a mutex held, or a worker-only mutex taken inside
// a public call, fails the running test, whichever thread it is on.
void failRunningTest(const char* wait, int held) {
  ADD_FAILURE() << "the host's thread could wait on a held mutex: " << wait << ", with " << held
                << " mutex(es) held";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Where it waits: the stack names the mutex's holder.
  __sanitizer_print_stack_trace();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!jexobase::testing::HostWaitCheckOnlyLogs()) {
    jexobase::SetHeldMutexReport(&failRunningTest);
  }
  return RUN_ALL_TESTS();
}
