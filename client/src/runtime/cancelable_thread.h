#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "runtime/thread.h"

namespace jexobase {

// A long-running helper thread with a worker Context of its own, through
// which it can be cancelled.
class CancelableThread {
 public:
  CancelableThread() = default;
  CancelableThread(CancelableThread&&) noexcept = default;
  CancelableThread& operator=(CancelableThread&&) noexcept = default;
  CancelableThread(CancelableThread const&) = delete;
  CancelableThread& operator=(CancelableThread const&) = delete;

  // Keeps a worker clone of ctx and starts a thread named name that calls fn
  // with it. Called once; returns the new thread's id.
  std::thread::id SetThread(std::shared_ptr<Context> const& ctx, std::string const& name,
                            std::function<void(std::shared_ptr<Context> const&)> const& fn);
  // Joins the thread if it is joinable; returns whether it was.
  bool Join();
  // Cancels the thread's Context, then joins like Join.
  bool Stop();
  // Cancels the thread's Context without waiting for the thread.
  void Cancel();
  // The thread's Context (null before SetThread): cancelling it with
  // CancelCtx cancels the thread, also after this object has gone.
  std::shared_ptr<Context> const& Ctx() const { return ctx; }
  // Cancels a thread's Context unless it is null or cancelled already.
  static void CancelCtx(std::shared_ptr<Context> const& ctx);

 private:
  std::shared_ptr<Context> ctx;
  std::unique_ptr<Thread> thread;
};

}  // namespace jexobase
