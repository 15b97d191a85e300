#pragma once

namespace jexobase::testing {

// A test program in which one is defined (at namespace scope) only logs a
// host wait made with a mutex held instead of failing the running test:
// for the areas whose waits under a lock are not all mended yet. Removing
// it turns the check into failures there too.
struct HostWaitCheckLogsOnly {
  HostWaitCheckLogsOnly();
};

// Whether this program only logs.
bool HostWaitCheckOnlyLogs();

}  // namespace jexobase::testing
