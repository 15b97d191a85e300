// The sign-in's turn as a waiter with a deadline sees it: a wait that its
// context's cancellation ends holds nothing afterwards, and a waiter whose
// context stays live gets the turn once the holder lets go.

#include "core/worker_only_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "core/context.h"
#include "core/context_canceled_exception.h"

namespace jexobase {
namespace {

bool ready(std::future<void>& done) {
  return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(WorkerOnlyMutexTest, ACancelledWaitEndsWithoutTheTurnAndALiveOneGetsIt) {
  WorkerOnlyMutex turn;
  turn.lock();
  const std::shared_ptr<Context> given_up = Context::NewWorkerThreadContext(Context::NONE);
  std::future<void> cancelled =
      std::async(std::launch::async, [&] { turn.LockUnlessCanceled(*given_up); });
  const std::shared_ptr<Context> live = Context::NewWorkerThreadContext(Context::NONE);
  std::future<void> served = std::async(std::launch::async, [&] {
    turn.LockUnlessCanceled(*live);
    turn.unlock();
  });
  // Cancelled before or while it waits: either way it gives up, the turn
  // still held by its holder.
  given_up->Cancel();
  EXPECT_THROW(cancelled.get(), ContextCanceledException);
  EXPECT_FALSE(ready(served)) << "a waiter took a turn that was still held";

  turn.unlock();
  served.get();
  // Nobody holds it now.
  turn.lock();
  turn.unlock();
}

TEST(WorkerOnlyMutexTest, ACancelledContextDoesNotTakeAFreeTurn) {
  WorkerOnlyMutex turn;
  const std::shared_ptr<Context> given_up = Context::NewWorkerThreadContext(Context::NONE);
  given_up->Cancel();
  EXPECT_THROW(turn.LockUnlessCanceled(*given_up), ContextCanceledException);
  turn.lock();
  turn.unlock();
}

}  // namespace
}  // namespace jexobase
