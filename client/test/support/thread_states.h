#pragma once

namespace jexobase::testing {

// Whether every thread of the process but the calling one sleeps in the
// kernel (waits for a lock, a condition or a timer) rather than runs or is
// ready to run, as the kernel reports it (Linux). A thread another one has
// just woken is ready at once; but the threads are read one after another,
// so one read asleep may have been woken since by one read later.
bool OtherThreadsAsleep();

}  // namespace jexobase::testing
