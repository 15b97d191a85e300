#include "transport/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace jexobase {
namespace {

TEST(CallGateTest, ClosingTurnsLaterCallsAwayUntilOpenedAgain) {
  CallGate gate;
  EXPECT_TRUE(gate.Enter());
  gate.Close();
  EXPECT_FALSE(gate.Enter());
  gate.Close();
  gate.Open();
  EXPECT_TRUE(gate.Enter());
}

// The owner closes while a call is through: Close returns only after the
// call has left, so the call may finish its work on what the owner frees.
TEST(CallGateTest, CloseWaitsForTheCallInside) {
  CallGate gate;
  std::promise<void> entered;
  std::promise<void> release;
  std::thread call([&] {
    const CallGate::Pass pass = gate.Enter();
    entered.set_value();
    release.get_future().wait_for(std::chrono::seconds(10));
  });
  entered.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.Close();
    closed = true;
  });
  // Once later calls are turned away, Close is waiting for the one inside.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gate.Enter() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(closed) << "Close returned while a call was inside";
  release.set_value();
  closer.join();
  call.join();
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace jexobase
