#include <gtest/gtest.h>

#include "core/check_report.h"
#include "support/check_failure.h"

// A failed test-build check fails the running test, whichever thread found
// it: a wait for the host with a mutex held, a host callback made with one
// held, or a worker-only mutex taken inside a public call; a task for the
// host's app pushed while a peer's shadow is served; a box sealed for a
// participant the host reported gone, of a key made after the report; a
// lock held across database statements taken out of its order; a wait of a
// peer's request on a context its cancels do not reach; a frame handed to
// the host without a pass of its own object's gate.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  jexobase::SetCheckReport(&jexobase::testing::FailRunningTestOnCheck);
  return RUN_ALL_TESTS();
}

// The standard library is not built with the thread sanitizer, so the
// reference counts of an exception object and of the text a standard
// exception holds are atomics it cannot see. A failure handed from one
// thread to another (a host's failure that a worker waits for through a
// future) is read on the waiter's thread and freed on the other once the
// last count goes: without these the sanitizer reports that as a race.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n"
         "race:std::runtime_error::~runtime_error\n"
         "race:std::logic_error::~logic_error\n";
}
