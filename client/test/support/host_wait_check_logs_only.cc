#include "support/host_wait_check_logs_only.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace jexobase::testing {
namespace {

// Set during static initialisation, read by main.
bool g_only_logs = false;

}  // namespace

HostWaitCheckLogsOnly::HostWaitCheckLogsOnly() { g_only_logs = true; }

bool HostWaitCheckOnlyLogs() { return g_only_logs; }

void FailRunningTest(const char* wait, int held) {
  ADD_FAILURE() << "the host's thread could wait on a held mutex: " << wait << ", with " << held
                << " mutex(es) held";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Where it waits: the stack names the mutex's holder.
  __sanitizer_print_stack_trace();
#endif
}

HostWaitCheckFails::HostWaitCheckFails() : previous_(SetHeldMutexReport(&FailRunningTest)) {}

HostWaitCheckFails::~HostWaitCheckFails() { SetHeldMutexReport(previous_); }

}  // namespace jexobase::testing
