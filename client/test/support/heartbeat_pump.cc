#include "support/heartbeat_pump.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/manual_clock.h"

namespace jexobase::testing {

void HeartbeatPump::Pump(int times) {
  for (int i = 0; i < times; ++i) {
    ++beats_;
    heartbeat_();
  }
}

bool HeartbeatPump::PumpUntil(std::function<bool()> const& done, std::chrono::milliseconds limit) {
  return pumpUntil(done, limit, [this] { Pump(); });
}

bool HeartbeatPump::PumpWithClocksUntil(std::function<bool()> const& done,
                                        std::vector<ManualClock*> const& clocks,
                                        std::chrono::milliseconds limit,
                                        std::chrono::milliseconds pace) {
  auto last_step = std::chrono::steady_clock::now();
  return pumpUntil(done, limit, [&] {
    Pump();
    auto const now = std::chrono::steady_clock::now();
    if (now - last_step >= pace) {
      for (ManualClock* clock : clocks) clock->Advance(std::chrono::seconds(1));
      last_step = now;
    }
  });
}

bool HeartbeatPump::pumpUntil(std::function<bool()> const& done, std::chrono::milliseconds limit,
                              std::function<void()> const& beat) {
  auto const give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    beat();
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
