#include "core/worker_only_mutex.h"

#include "core/host_wait_check.h"
#include "core/public_call.h"

namespace jexobase {

void WorkerOnlyMutex::lock() {
  if (PublicCall::Inside()) ReportHostWaitHazard("a worker-only mutex locked inside a public call");
  mutex_.lock();
  UncountHeldMutex();
}

void WorkerOnlyMutex::unlock() {
  RecountHeldMutex();
  mutex_.unlock();
}

}  // namespace jexobase
