#pragma once

// No thread may wait for the host while it holds a mutex: the host answers on
// its own main thread, which may be inside a library call that needs that
// mutex. Test builds make this checkable. Their programs are linked so that
// every pthread mutex lock and unlock of the program's own code is counted
// per thread, and each place where the library waits for the host calls
// CheckNoMutexHeldForHostWait first: a count above zero is reported
// (core/check_report.h). Other builds count nothing and check nothing.

namespace jexobase {

// `wait` names the host wait about to start.
void CheckNoMutexHeldForHostWait(const char* wait);

// Reports `what`, a step that could leave the host's thread waiting on a
// held mutex, as a failed check (with the calling thread's count), in the
// builds that check.
void ReportHostWaitHazard(const char* what);

// For a mutex the host's thread never needs (core/worker_only_mutex.h):
// takes it out of the calling thread's count just after it is locked, and
// back in just before it is unlocked.
void UncountHeldMutex();
void RecountHeldMutex();

// Whether this build counts and checks.
bool HostWaitCheckEnabled();

// How many mutexes the calling thread holds now; 0 when nothing is counted.
int HeldMutexCount();

}  // namespace jexobase
