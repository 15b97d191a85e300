#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/outside_wait.h"

namespace jexobase::testing {

// Tells when the watched thread's wait begins and ends; at the beginning,
// cancels the waiter's context, as the peers' pool does at a caller's
// deadline or to make room.
class CancelingWatcher final : public OutsideWaitWatcher {
 public:
  explicit CancelingWatcher(Context& ctx) : ctx_(ctx) {}
  void WaitBegins(const std::string&, bool, std::uint64_t) override {
    ++begun;
    ctx_.Cancel();
  }
  void WaitEnds() override { ++ended; }

  std::atomic<int> begun{0};
  std::atomic<int> ended{0};

 private:
  Context& ctx_;
};

}  // namespace jexobase::testing
