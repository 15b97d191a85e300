/*
 * Steers the timing of calls through host gates by means of test hooks and extra threads.
 * BeforeHostCall uses the enter hook and AlongsideOnAnotherThread the await hook, each cleared
 * with nullptr at the end, so two uses of the same hook must not overlap. The other functions just
 * run work on threads they start.
 */
#include "support/before_host_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/host_gate.h"
#include "core/host_gate_await_hook.h"
#include "core/library_thread.h"
#include "support/patience.h"

namespace jexobase::testing {

BeforeHostCall::BeforeHostCall(Thread thread, std::function<bool()> when, std::function<void()> act)
    : landing_(std::make_shared<Landing>()) {
  landing_->thread = thread;
  landing_->arming_thread = std::this_thread::get_id();
  landing_->when = std::move(when);
  landing_->act = std::move(act);
  HostGate::SetEnterHookForTests([landing = landing_] { landing->Enter(); });
}

BeforeHostCall::~BeforeHostCall() { HostGate::SetEnterHookForTests(nullptr); }

void BeforeHostCall::Landing::Enter() {
  const bool here = std::this_thread::get_id() == arming_thread;
  // With kAnother, the arming thread has `here` true and the comparison false, so it leaves; any
  // other thread goes on.
  if (here != (thread == Thread::kThisOne)) return;
  if (!armed.load() || (when && !when())) return;
  // Several threads may pass the check above, but the exchange lets one through. Disarming before
  // `act` also keeps a gate entered inside `act` from running it again.
  if (armed.exchange(false)) {
    act();
    landed = true;
  }
}

void OnAnotherThread(const std::function<void()>& act) { std::thread(act).join(); }

std::future<void> AlongsideOnAnotherThread(std::function<void()> act) {
  struct Progress {
    std::atomic<std::thread::id> thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool returned_or_waits = false;
    void Mark() {
      const std::lock_guard<std::mutex> lock(mutex);
      returned_or_waits = true;
      changed.notify_all();
    }
  };
  const auto progress = std::make_shared<Progress>();
  // Installed before the thread starts, so that no wait of it is missed.
  SetHostGateAwaitHookForTests([progress] {
    if (std::this_thread::get_id() == progress->thread.load()) progress->Mark();
  });
  std::future<void> done = std::async(std::launch::async, [progress, act = std::move(act)] {
    // Set before `act` runs, so that the hook can tell this thread's waits from those of others.
    progress->thread = std::this_thread::get_id();
    act();
    progress->Mark();
  });
  {
    std::unique_lock<std::mutex> lock(progress->mutex);
    // The flag keeps a Mark made before this wait from being lost.
    progress->changed.wait(lock, [&] { return progress->returned_or_waits; });
  }
  SetHostGateAwaitHookForTests(nullptr);
  return done;
}

bool ReturnsOnAnotherThread(std::function<void()> act, std::future<void>& late) {
  std::future<void> done = std::async(std::launch::async, std::move(act));
  if (done.wait_for(kPatience) == std::future_status::ready) return true;
  // The future of std::async blocks in its destructor until the work ends, so dropping it here
  // would wait for `act` after all.
  late = std::move(done);
  return false;
}

void OnALibraryThread(const std::function<void()>& act) { OnLibraryThreadsAtOnce({act}); }

void OnLibraryThreadsAtOnce(const std::vector<std::function<void()>>& acts) {
  std::vector<std::thread> threads;
  threads.reserve(acts.size());
  for (const std::function<void()>& act : acts) {
    // Holding `act` by reference works because every thread is joined before this function
    // returns.
    threads.emplace_back([&act] {
      LibraryThread::MarkCurrent();
      act();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace jexobase::testing
