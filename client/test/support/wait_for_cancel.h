#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.h"

namespace jexobase::testing_util {

// A generous limit that only turns a hang into a failure; no test depends on
// how long anything takes.
inline constexpr auto kHangLimit = std::chrono::seconds(30);

// Blocks the caller until ctx is cancelled (or kHangLimit passes).
inline void waitForCancel(std::shared_ptr<Context> const& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  std::size_t const index = ctx->AddCancelCVWaiter(&cv, &mu);
  cv.wait_for(lock, kHangLimit, [&] { return ctx->IsCanceled(); });
  ctx->RemoveCancelCVWaiter(index);
}

// Polls until `done` holds; false once kHangLimit has passed.
inline bool Eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + kHangLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives a thread that was just started the time to reach a wait the test
// cannot observe. A thread that arrives late can only let a test pass that
// should fail, never fail one that should pass.
inline void LetArrive() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace jexobase::testing_util
