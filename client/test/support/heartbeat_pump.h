#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "support/patience.h"

namespace jexobase::testing {

class ManualClock;

// Plays the host's main thread: calls a Heartbeat callable on the calling
// thread, as a host does, until the test's condition holds.
class HeartbeatPump {
 public:
  explicit HeartbeatPump(std::function<void()> heartbeat) : heartbeat_(std::move(heartbeat)) {}
  // One whose RunWhilePumping may move `clocks` (the hosts' time) to end
  // work that has failed to finish.
  HeartbeatPump(std::function<void()> heartbeat, std::vector<ManualClock*> clocks)
      : heartbeat_(std::move(heartbeat)), clocks_(std::move(clocks)) {}

  // Calls Heartbeat `times` times.
  void Pump(int times = 1);
  // Calls Heartbeat until done() is true, checking done() before each call
  // and pausing briefly between calls so that library threads can progress.
  // False when done() is still false after `limit` of real time.
  bool PumpUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = kPatience);
  // The same while the hosts' time runs: after each Heartbeat that follows
  // `pace` of real time, every one of `clocks` moves on by one second, so
  // that library workers waiting on them wake up. `once_settled` holds each
  // move back until no other thread of the process runs, so that a thread
  // the load holds back is late in real time only; not for a test with a
  // thread of its own that never sleeps.
  bool PumpWithClocksUntil(std::function<bool()> const& done,
                           std::vector<ManualClock*> const& clocks,
                           std::chrono::milliseconds limit = std::chrono::seconds(60),
                           std::chrono::milliseconds pace = std::chrono::milliseconds(20),
                           bool once_settled = false);
  // Runs `work` on a thread of its own (a library worker) while pumping,
  // then pumps once more for what it queued last; its failure is rethrown
  // here. The hosts' time stands still: the work must finish without a
  // deadline of its own running out, and time that moved would let a row
  // pass whose work waited out a timeout it should never have needed (an
  // echo lost, a refused compare-and-set). Work still going after `limit`
  // of real time fails the row; it then waits on the clock, so the clocks
  // this pump was given move on as PumpWithClocksUntil moves them until
  // the work ends, and the row fails rather than hangs.
  void RunWhilePumping(const std::function<void()>& work,
                       std::chrono::milliseconds limit = kPatience);
  int beats() const { return beats_; }

 private:
  // PumpUntil with `beat` in place of one Heartbeat.
  bool pumpUntil(std::function<bool()> const& done, std::chrono::milliseconds limit,
                 std::function<void()> const& beat);

  std::function<void()> heartbeat_;
  std::vector<ManualClock*> clocks_;
  int beats_ = 0;
};

}  // namespace jexobase::testing
