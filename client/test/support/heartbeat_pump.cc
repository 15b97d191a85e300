#include "support/heartbeat_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/manual_clock.h"
#include "support/thread_states.h"

namespace jexobase::testing {

namespace {

// Between two Heartbeats of a pump, so that library threads can progress.
constexpr std::chrono::milliseconds kNap{1};
// How much real time a paced pump lets pass between two seconds of the
// hosts' time.
constexpr std::chrono::milliseconds kPace{20};

}  // namespace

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
    if (!done()) std::this_thread::sleep_for(kNap);
  }
  return true;
}

bool HeartbeatPump::PumpUntilSettled(std::function<bool()> const& done,
                                     std::vector<ManualClock*> const& clocks,
                                     std::chrono::milliseconds limit) {
  auto const give_up = std::chrono::steady_clock::now() + limit;
  while (WaitUntilClocksSettled(clocks, give_up)) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    Pump();
  }
  return false;
}

bool HeartbeatPump::timedBeat() {
  auto const started = std::chrono::steady_clock::now();
  Pump();
  if (std::chrono::steady_clock::now() - started < kPatience) return true;
  ADD_FAILURE() << "HeartbeatPump: a Heartbeat took " << kPatience.count() << " s of real time";
  return false;
}

bool HeartbeatPump::PumpWithClocksUntil(std::function<bool()> const& done,
                                        std::vector<ManualClock*> const& clocks,
                                        std::chrono::seconds limit, Steps steps) {
  // Whether the Heartbeats of this second of the hosts' time have run.
  auto second_over = [&, beats = 0, since = std::chrono::steady_clock::now()]() mutable {
    if (steps == Steps::kSettled) return ++beats % kBeatsPerSecond == 0;
    if (std::chrono::steady_clock::now() - since < kPace) return false;
    since = std::chrono::steady_clock::now();
    return true;
  };
  for (std::chrono::seconds moved{0}; !done();) {
    if (!timedBeat()) return false;
    if (done()) return true;
    std::this_thread::sleep_for(kNap);
    if (!second_over()) continue;
    if (moved >= limit) return false;
    // Settled, the hosts' time moves on only once every thread has done
    // what the last second and these Heartbeats woke it for: a library
    // thread the load holds back is late in real time, never in the hosts',
    // so its lag cannot add up to seconds of their time that a bound runs
    // out in.
    if (steps == Steps::kSettled &&
        !WaitUntilClocksSettled(clocks, std::chrono::steady_clock::now() + kPatience)) {
      ADD_FAILURE() << "HeartbeatPump: the library's threads did not settle in "
                    << kPatience.count() << " s of real time";
      return false;
    }
    for (ManualClock* clock : clocks) clock->Advance(std::chrono::seconds(1));
    ++moved;
  }
  return true;
}

void HeartbeatPump::PumpUntilEnded(std::function<bool()> const& ended,
                                   std::chrono::milliseconds limit) {
  if (PumpUntil(ended, limit)) return;
  ADD_FAILURE() << "HeartbeatPump: the work did not finish"
                << (clocks_.empty() ? "" : "; moving the clocks on to end it");
  if (!clocks_.empty() && PumpWithClocksUntil(ended, clocks_)) return;
  // Its future's destructor would wait for it for ever.
  ADD_FAILURE() << "HeartbeatPump: the work still runs; ending the run rather than hanging it";
  std::abort();
}

void HeartbeatPump::RunWhilePumping(const std::function<void()>& work,
                                    std::chrono::milliseconds limit) {
  std::future<void> done = std::async(std::launch::async, work);
  PumpUntilEnded(
      [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
  Pump();
  done.get();
}

void HeartbeatPump::RunWhileTimeRuns(const std::function<void()>& work) {
  std::future<void> done = std::async(std::launch::async, work);
  const auto ended = [&] {
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  if (!PumpWithClocksUntil(ended, clocks_)) {
    ADD_FAILURE() << "HeartbeatPump: the work did not finish while the hosts' time ran";
    PumpUntilEnded(ended);
  }
  Pump();
  done.get();
}

}  // namespace jexobase::testing
