#include "support/host_wait_check_logs_only.h"

namespace jexobase::testing {
namespace {

// Set during static initialisation, read by main.
bool g_only_logs = false;

}  // namespace

HostWaitCheckLogsOnly::HostWaitCheckLogsOnly() { g_only_logs = true; }

bool HostWaitCheckOnlyLogs() { return g_only_logs; }

}  // namespace jexobase::testing
