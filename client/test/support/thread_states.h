#pragma once

#include <chrono>

namespace jexobase::testing {

// Returns once every thread of the process but the calling one sleeps in the
// kernel (waits for a lock, a condition or a timer) rather than runs or is
// ready to run, as the kernel reports it (Linux); false when that has not
// happened by `give_up`. A thread another one has just woken is ready at
// once; but the threads are read one after another, so one read asleep may
// have been woken since by one read later, and handing on takes longer than
// a reading: they must be read asleep twice in a row.
//
// How often it reads depends on the scheduling alone, so a fuzz build
// compiles it without coverage.
bool WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::time_point give_up);

}  // namespace jexobase::testing
