#pragma once

#include "core/host_wait_check.h"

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

// The report of a program that does not only log: the running test fails,
// whichever thread waits.
void FailRunningTest(const char* wait, int held);

// Within its scope a host wait with a mutex held fails the running test
// even in a program that only logs: for the paths of such an area that are
// mended already.
class HostWaitCheckFails {
 public:
  HostWaitCheckFails();
  ~HostWaitCheckFails();
  HostWaitCheckFails(const HostWaitCheckFails&) = delete;
  HostWaitCheckFails& operator=(const HostWaitCheckFails&) = delete;

 private:
  HeldMutexReport previous_;
};

}  // namespace jexobase::testing
