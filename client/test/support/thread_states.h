#pragma once

#include <chrono>
#include <vector>

namespace jexobase::testing {

class ManualClock;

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

// Returns once every clock's last move has reached its waits, and every
// thread has done what it woke for; false when that has not happened by
// `give_up`. The wake-ups go out from each clock's own thread, which may
// sleep between tries while a waiter's mutex is busy: every thread asleep
// then is no sign of settling, the waits still owed are.
bool WaitUntilClocksSettled(std::vector<ManualClock*> const& clocks,
                            std::chrono::steady_clock::time_point give_up);

// Moves `clock` on by `by` once the process has settled, and returns once it
// has settled again: a move made where a thread is about to take a deadline
// (as in a host's hook, before the library waits for its answer) is one
// that deadline sees. False when either settling has not happened by
// `give_up`.
bool MoveOnOnceSettled(ManualClock& clock, std::chrono::nanoseconds by,
                       std::chrono::steady_clock::time_point give_up);

}  // namespace jexobase::testing
