#include "runtime/cancelable_thread.h"

namespace jexobase {

std::thread::id CancelableThread::SetThread(
    std::shared_ptr<Context> const& ctx_in, std::string const& name,
    std::function<void(std::shared_ptr<Context> const&)> const& fn) {
  ctx = ctx_in->CloneToWorker();
  // The thread gets its own reference: this object may be moved while the
  // thread runs.
  thread = std::make_unique<Thread>(name, [fn, thread_ctx = ctx] { fn(thread_ctx); });
  return thread->get_id();
}

bool CancelableThread::Join() {
  if (thread && thread->joinable()) {
    thread->join();
    return true;
  }
  return false;
}

bool CancelableThread::Stop() {
  Cancel();
  return Join();
}

void CancelableThread::Cancel() { CancelCtx(ctx); }

void CancelableThread::CancelCtx(std::shared_ptr<Context> const& ctx) {
  if (ctx && !ctx->IsCanceled()) ctx->Cancel();
}

}  // namespace jexobase
