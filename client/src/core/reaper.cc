#include "core/reaper.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace jexobase {

namespace {

struct Steps {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

// Set on the reaper's own threads.
thread_local bool t_reaping = false;

// The program's end waits for the steps still running, which use what the
// end destroys and free what would otherwise be reported as leaked. A step
// that ends the program itself does not wait for itself.
void awaitStepsAtExit() {
  if (!t_reaping) Reaper::AwaitIdle();
}

// Never destroyed: a reaper thread may still end after static destruction
// began.
Steps& steps() {
  static Steps* const steps = [] {
    auto* const made = new Steps;
    std::atexit(awaitStepsAtExit);
    return made;
  }();
  return *steps;
}

}  // namespace

bool Reaper::Run(std::function<void()> step) {
  Steps& all = steps();
  {
    const std::lock_guard<std::mutex> lock(all.mutex);
    ++all.running;
  }
  try {
    std::thread([step = std::move(step)] {
      t_reaping = true;
      try {
        step();
      } catch (...) {
        // The step reports its own failures.
      }
      Steps& all = steps();
      const std::lock_guard<std::mutex> lock(all.mutex);
      if (--all.running == 0) all.idle.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    const std::lock_guard<std::mutex> lock(all.mutex);
    if (--all.running == 0) all.idle.notify_all();
    return false;
  }
}

void Reaper::AwaitIdle() {
  Steps& all = steps();
  std::unique_lock<std::mutex> lock(all.mutex);
  all.idle.wait(lock, [&all] { return all.running == 0; });
}

}  // namespace jexobase
