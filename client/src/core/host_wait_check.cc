#include "core/host_wait_check.h"

#include <string>

#include "core/check_report.h"

#ifdef JEXOBASE_HOST_WAIT_CHECK
#include <pthread.h>
#include <time.h>

// The link of a test build redirects the program's calls of these functions
// here (-Wl,--wrap); __real_ names the C library's own.
extern "C" {
int __real_pthread_mutex_lock(pthread_mutex_t* mutex);
int __real_pthread_mutex_trylock(pthread_mutex_t* mutex);
int __real_pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* deadline);
int __real_pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                   const struct timespec* deadline);
int __real_pthread_mutex_unlock(pthread_mutex_t* mutex);
}
#endif

namespace jexobase {
namespace {

#ifdef JEXOBASE_HOST_WAIT_CHECK
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

// A condition wait gives its mutex back and takes it again inside the C
// library, past these counts: for the waiting thread it stays held.
thread_local int t_held = 0;

}  // namespace

void ReportHostWaitHazard(const char* what) {
  if (!kEnabled) return;
  ReportFailedCheck(std::string("the host's thread could wait on a held mutex: ") + what +
                    ", with " + std::to_string(t_held) + " mutex(es) held");
}

void CheckNoMutexHeldForHostWait(const char* wait) {
  if (t_held != 0) ReportHostWaitHazard(wait);
}

void UncountHeldMutex() {
  if (kEnabled) --t_held;
}

void RecountHeldMutex() {
  if (kEnabled) ++t_held;
}

bool HostWaitCheckEnabled() { return kEnabled; }

int HeldMutexCount() { return t_held; }

#ifdef JEXOBASE_HOST_WAIT_CHECK
namespace {
int counted(int result) {
  if (result == 0) ++t_held;
  return result;
}
}  // namespace
#endif

}  // namespace jexobase

#ifdef JEXOBASE_HOST_WAIT_CHECK
extern "C" {
int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex) {
  return jexobase::counted(__real_pthread_mutex_lock(mutex));
}
int __wrap_pthread_mutex_trylock(pthread_mutex_t* mutex) {
  return jexobase::counted(__real_pthread_mutex_trylock(mutex));
}
int __wrap_pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* deadline) {
  return jexobase::counted(__real_pthread_mutex_timedlock(mutex, deadline));
}
int __wrap_pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                   const struct timespec* deadline) {
  return jexobase::counted(__real_pthread_mutex_clocklock(mutex, clock, deadline));
}
int __wrap_pthread_mutex_unlock(pthread_mutex_t* mutex) {
  const int result = __real_pthread_mutex_unlock(mutex);
  if (result == 0) --jexobase::t_held;
  return result;
}
}
#endif
