#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace jexobase::phone {

// The steps of one call (its taking up of a partner's message, of its own
// pack's post, of a pack that came before it), one at a time, whichever of
// the host's threads asks. A step asked while another is under way, on
// another thread or from a callback of that step, is queued, and the thread
// already inside runs it once its own step has returned, in the order
// asked. Nobody waits for a step: the lock guards only the queue, never a
// step, for a step hands the host lines and tasks, and from inside one the
// host may wait for a thread of its own that calls in.
class CallSteps {
 public:
  // Runs `step` now, and every step queued behind it, unless a step is
  // under way: then it is left to that step's thread.
  void Run(std::function<void()> step);

  // Every change of the call's state is made by one of its steps: test
  // builds report (core/check_report.h) a change `what` made on a thread
  // that is not running a step of these steps, so that no path may change a
  // call beside a step of it. Other builds check nothing.
  void CheckInStep(const char* what) const;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;
  bool running_ = false;
};

}  // namespace jexobase::phone
