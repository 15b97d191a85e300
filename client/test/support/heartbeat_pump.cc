#include "support/heartbeat_pump.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/manual_clock.h"
#include "support/thread_states.h"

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
                                        std::chrono::milliseconds pace, bool once_settled) {
  auto const give_up = std::chrono::steady_clock::now() + limit;
  auto last_step = std::chrono::steady_clock::now();
  return pumpUntil(done, limit, [&] {
    Pump();
    if (std::chrono::steady_clock::now() - last_step < pace) return;
    // Settled, the hosts' time moves on only once every thread has done
    // what the last second and this Heartbeat woke it for: a library thread
    // the load holds back is late in real time, never in the hosts', so its
    // lag cannot add up to seconds of their time that a bound runs out in.
    if (once_settled && !WaitUntilOtherThreadsAsleep(give_up)) return;
    for (ManualClock* clock : clocks) clock->Advance(std::chrono::seconds(1));
    last_step = std::chrono::steady_clock::now();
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

void HeartbeatPump::RunWhilePumping(const std::function<void()>& work,
                                    std::chrono::milliseconds limit) {
  std::future<void> done = std::async(std::launch::async, work);
  const auto finished = [&] {
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  if (!PumpUntil(finished, limit)) {
    ADD_FAILURE() << "HeartbeatPump: the work did not finish"
                  << (clocks_.empty() ? "" : "; moving the clocks on to end it");
    if (!clocks_.empty()) PumpWithClocksUntil(finished, clocks_);
  }
  Pump();
  done.get();
}

}  // namespace jexobase::testing
