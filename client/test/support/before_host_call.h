#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace jexobase::testing {

// Lands `act` (a destroy from another thread, say) just before a host call
// of the library: at the first moment a call into the host reaches the gate
// of its object (core/host_gate.h) on a chosen thread and `when` holds, the
// calling thread runs `act` and then makes its call, or is turned away. The
// hook is installed for as long as this lives, in place of any other, and
// fires once; a thread still inside `act` when this goes keeps what it uses.
class BeforeHostCall {
 public:
  // The calling thread: this one, or any other (a library thread).
  enum class Thread { kThisOne, kAnother };

  BeforeHostCall(Thread thread, std::function<bool()> when, std::function<void()> act);
  ~BeforeHostCall();
  BeforeHostCall(const BeforeHostCall&) = delete;
  BeforeHostCall& operator=(const BeforeHostCall&) = delete;

  // Whether `act` has run.
  bool Landed() const { return landing_->landed.load(); }

 private:
  struct Landing {
    Thread thread;
    std::thread::id arming_thread;
    std::function<bool()> when;
    std::function<void()> act;
    std::atomic<bool> armed{true};
    std::atomic<bool> landed{false};
    void Enter();
  };
  const std::shared_ptr<Landing> landing_;
};

// Runs `act` on a thread of its own and waits for it to return, as a host
// thread other than the one calling would.
void OnAnotherThread(const std::function<void()>& act);

// Runs `act` on a thread of its own, as a host thread other than the one
// calling would, and waits until it has returned or waits, closing a host
// gate, for the host calls under way on other threads (this one's): a host
// that lets its call go on beside the other thread. The returned future
// ends once `act` has returned.
std::future<void> AlongsideOnAnotherThread(std::function<void()> act);

// Runs `act` on a host thread of its own and waits for it to return, up to
// kPatience: true when it did. One still running is handed over in `late`,
// for the test to wait on once what kept it has ended (the host callback
// that waits here, say), so that a deadlock fails the test, not hangs it.
bool ReturnsOnAnotherThread(std::function<void()> act, std::future<void>& late);

// The same on a thread that counts as one of the library's own (as a web
// request's handler runs on), for a host that calls in from there.
void OnALibraryThread(const std::function<void()>& act);
// Each of `acts` on a library thread of its own, all started before any is
// waited for.
void OnLibraryThreadsAtOnce(const std::vector<std::function<void()>>& acts);

}  // namespace jexobase::testing
