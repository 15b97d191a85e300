#include "support/heartbeat_pump.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace jexobase::testing {

void HeartbeatPump::Pump(int times) {
  for (int i = 0; i < times; ++i) {
    ++beats_;
    heartbeat_();
  }
}

bool HeartbeatPump::PumpUntil(std::function<bool()> const& done, std::chrono::milliseconds limit) {
  auto const give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    Pump();
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void HeartbeatPump::RunWhilePumping(const std::function<void()>& work) {
  std::future<void> done = std::async(std::launch::async, work);
  if (!PumpUntil(
          [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
    ADD_FAILURE() << "HeartbeatPump: the work did not finish";
  }
  Pump();
  done.get();
}

}  // namespace jexobase::testing
