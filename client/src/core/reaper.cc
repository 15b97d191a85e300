#include "core/reaper.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/clock.h"

namespace jexobase {

namespace {

struct Steps {
  std::mutex mutex;
  std::condition_variable idle;
  // Running, or on their way.
  int running = 0;
};

// Set on the reaper's own threads.
thread_local bool t_reaping = false;

Steps& steps();

void stepBegun() {
  Steps& all = steps();
  const std::lock_guard<std::mutex> lock(all.mutex);
  ++all.running;
}

void stepEnded() {
  Steps& all = steps();
  const std::lock_guard<std::mutex> lock(all.mutex);
  if (--all.running == 0) all.idle.notify_all();
}

// Counts one step on its way for as long as it lives.
struct OnItsWay {
  OnItsWay() { stepBegun(); }
  ~OnItsWay() { stepEnded(); }
  OnItsWay(const OnItsWay&) = delete;
  OnItsWay& operator=(const OnItsWay&) = delete;
};

// The program's end waits for the steps still running or on their way,
// which use what the end destroys and free what would otherwise be reported
// as leaked. A step that ends the program itself does not wait for itself;
// a step may wait for the thread that ends it, so the wait is bounded.
void awaitStepsAtExit() {
  if (t_reaping) return;
  Steps& all = steps();
  std::unique_lock<std::mutex> lock(all.mutex);
  g_systemClock->cond_wait_for(&all.idle, lock, Reaper::kExitWait,
                               [&all] { return all.running == 0; });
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
  stepBegun();
  try {
    std::thread([step = std::move(step)] {
      t_reaping = true;
      try {
        step();
      } catch (...) {
        // The step reports its own failures.
      }
      stepEnded();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    stepEnded();
    return false;
  }
}

std::function<void()> Reaper::Awaited(std::function<void()> step) {
  return [on_its_way = std::make_shared<const OnItsWay>(), step = std::move(step)] { step(); };
}

void Reaper::AwaitIdle() {
  Steps& all = steps();
  std::unique_lock<std::mutex> lock(all.mutex);
  all.idle.wait(lock, [&all] { return all.running == 0; });
}

}  // namespace jexobase
