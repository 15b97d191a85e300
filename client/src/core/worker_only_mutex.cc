#include "core/worker_only_mutex.h"

#include "core/await_unless_canceled.h"
#include "core/context.h"
#include "core/host_wait_check.h"
#include "core/outside_wait.h"
#include "core/public_call.h"

namespace jexobase {

namespace {

void checkNotInsidePublicCall() {
  if (PublicCall::Inside()) ReportHostWaitHazard("a worker-only mutex locked inside a public call");
}

}  // namespace

void WorkerOnlyMutex::lock() {
  checkNotInsidePublicCall();
  // Such a thread's owner runs other work only while a wait it can cancel
  // lasts; this one it could not end.
  if (OutsideWait::Watched()) {
    ReportHostWaitHazard("a worker-only mutex locked, past any cancel, on a watched thread");
  }
  std::unique_lock<std::mutex> guard(mutex_);
  freed_.wait(guard, [this] { return !held_; });
  held_ = true;
  holder_ = OutsideWaitWatch::Running();
}

void WorkerOnlyMutex::unlock() {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    held_ = false;
    holder_ = 0;
  }
  // Every waiter looks again: one whose context was cancelled meanwhile
  // leaves the turn to the others.
  freed_.notify_all();
}

void WorkerOnlyMutex::LockUnlessCanceled(Context& ctx) {
  checkNotInsidePublicCall();
  std::unique_lock<std::mutex> guard(mutex_);
  AwaitUnlessCanceled(ctx, freed_, guard, [this] { return !held_; }, [this] { return holder_; });
  ctx.ThrowOnCanceled();
  held_ = true;
  holder_ = OutsideWaitWatch::Running();
}

}  // namespace jexobase
