#include "core/reaper.h"

#include <condition_variable>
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

// Never destroyed: a reaper thread may still end after static destruction
// began.
Steps& steps() {
  static Steps* const steps = new Steps;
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
