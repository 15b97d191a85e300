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
  // One whose PumpUntilEnded may move `clocks` (the hosts' time) to end
  // work that has failed to finish.
  HeartbeatPump(std::function<void()> heartbeat, std::vector<ManualClock*> clocks)
      : heartbeat_(std::move(heartbeat)), clocks_(std::move(clocks)) {}

  // Calls Heartbeat `times` times.
  void Pump(int times = 1);
  // Calls Heartbeat until done() is true, checking done() before each call
  // and pausing briefly between calls so that library threads can progress.
  // False when done() is still false after `limit` of real time.
  bool PumpUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = kPatience);
  // The same, with done() judged only once the library has settled: every
  // move of `clocks` has reached its waits and no other thread runs. A
  // library thread that a clock woke and the load held back may otherwise
  // queue work for the host (a log line, a request) after done() held, and
  // hold its Context until the host's next call. The hosts' time stands
  // still. False when done() is still false, or the threads have not
  // settled, after `limit` of real time.
  bool PumpUntilSettled(std::function<bool()> const& done, std::vector<ManualClock*> const& clocks,
                        std::chrono::milliseconds limit = kPatience);
  // How the hosts' time moves on while a pump runs.
  enum class Steps {
    // A second after each Heartbeat that follows 20 ms of real time since
    // the last one: for a test with a thread of its own that never sleeps.
    kPaced,
    // A second after every kBeatsPerSecond Heartbeats, once no other thread
    // of the process runs, so that a thread the load holds back is late in
    // real time only, never in the hosts'.
    kSettled,
  };
  static constexpr int kBeatsPerSecond = 10;

  // The same while the hosts' time runs: every one of `clocks` moves on by
  // one second at a time, as `steps` says, so that library workers waiting
  // on them wake up. False when done() is still false after `limit` of the
  // hosts' time, or when a Heartbeat or a settling takes kPatience of real
  // time, which only a fault (a hang, a spin) does.
  bool PumpWithClocksUntil(std::function<bool()> const& done,
                           std::vector<ManualClock*> const& clocks,
                           std::chrono::seconds limit = kHostsPatience,
                           Steps steps = Steps::kSettled);
  // Pumps until ended() holds, a worker's call that the test awaits having
  // ended: first for `limit` of real time with the hosts' time standing
  // still; then, failing the row, with the clocks this pump was given
  // moving on as PumpWithClocksUntil moves them, so that the call's own
  // deadline ends it. A call that still runs then would hold its future's
  // destructor for ever: the run ends rather than hangs.
  void PumpUntilEnded(std::function<bool()> const& ended,
                      std::chrono::milliseconds limit = kPatience);
  // Runs `work` on a thread of its own (a library worker) while pumping
  // until it ends (PumpUntilEnded), then pumps once more for what it queued
  // last; its failure is rethrown here. The hosts' time stands still: the
  // work must finish without a deadline of its own running out, and time
  // that moved would let a row pass whose work waited out a timeout it
  // should never have needed (an echo lost, a refused compare-and-set).
  void RunWhilePumping(const std::function<void()>& work,
                       std::chrono::milliseconds limit = kPatience);
  // The same with the hosts' time running (PumpWithClocksUntil over the
  // clocks this pump was given), for work whose retries pause on them; the
  // row fails when the work is still running after kHostsPatience of it.
  void RunWhileTimeRuns(const std::function<void()>& work);
  int beats() const { return beats_; }

 private:
  // One Heartbeat, failing the row when it takes kPatience of real time.
  bool timedBeat();

  std::function<void()> heartbeat_;
  std::vector<ManualClock*> clocks_;
  int beats_ = 0;
};

}  // namespace jexobase::testing
