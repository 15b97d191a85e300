#include "core/reaper.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/library_thread.h"
#include "core/reaper_end_order.h"

namespace jexobase {

namespace {

struct HeldObject {
  std::uint64_t id;
  std::thread::id thread;
  const void* object;
};

struct Steps {
  std::mutex mutex;
  std::condition_variable idle;
  // Running, or on their way.
  int running = 0;
  // The objects of the steps on their way, one entry a step.
  std::vector<const void*> on_their_way;
  // The holds that keep those steps from coming due.
  std::vector<HeldObject> holds;
  std::uint64_t last_hold = 0;

  bool heldBy(std::thread::id thread, const void* object) const {
    return std::any_of(holds.begin(), holds.end(), [&](const HeldObject& hold) {
      return hold.thread == thread && hold.object == object;
    });
  }
  // Under mutex: nothing runs, and every step on its way waits for a hold
  // of `thread`, which never ends once it ends the program.
  bool idleBut(std::thread::id thread) const {
    const int awaited = static_cast<int>(
        std::count_if(on_their_way.begin(), on_their_way.end(),
                      [&](const void* object) { return !heldBy(thread, object); }));
    // The steps on their way count among those running too.
    return running - static_cast<int>(on_their_way.size()) + awaited == 0;
  }
};

// Set on the reaper's own threads.
thread_local bool t_reaping = false;

Steps& steps();
Steps& record();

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

// Counts one step of `object` on its way for as long as it lives.
struct OnItsWay {
  explicit OnItsWay(const void* object) : object(object) {
    Steps& all = steps();
    const std::lock_guard<std::mutex> lock(all.mutex);
    ++all.running;
    all.on_their_way.push_back(object);
  }
  ~OnItsWay() {
    Steps& all = steps();
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.on_their_way.erase(std::find(all.on_their_way.begin(), all.on_their_way.end(), object));
    --all.running;
    // The program's end may wait only for those not held by its thread.
    all.idle.notify_all();
  }
  OnItsWay(const OnItsWay&) = delete;
  OnItsWay& operator=(const OnItsWay&) = delete;

  const void* const object;
};

// The program's end waits for the steps still running or on their way,
// which use what the end destroys and free what would otherwise be reported
// as leaked. A step that ends the program itself does not wait for itself,
// nor does a step on its way that waits for a hold of the thread ending it
// (a destroy asked in the very callback that ends the program); any other
// step may wait for that thread, so the wait is bounded.
void awaitStepsAtExit() {
  if (t_reaping) return;
  Steps& all = steps();
  const std::thread::id ending = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(all.mutex);
  g_systemClock->cond_wait_for(&all.idle, lock, Reaper::kExitWait,
                               [&all, ending] { return all.idleBut(ending); });
}

// The record of the steps and of the holds they wait for. Never destroyed:
// a reaper thread may still end after static destruction began.
Steps& record() {
  static Steps* const record = new Steps;
  return *record;
}

// What registers its cleanup before the end's wait
// (StartBeforeTheReapersEndWait).
std::atomic<void (*)()> g_start_first{nullptr};

// The record, once the program's end waits for its steps. Exit handlers run
// in the reverse order of their registration, and the end's wait must run
// before the handlers of what a step still uses (the crypto library's
// cleanup, registered at its first use): that is started first, and the
// wait registered when the first step is counted, not at the first hold,
// which the host's first public call takes.
Steps& steps() {
  static Steps& awaited = []() -> Steps& {
    if (void (*const start)() = g_start_first.load()) start();
    std::atexit(awaitStepsAtExit);
    return record();
  }();
  return awaited;
}

}  // namespace

bool Reaper::Run(std::function<void()> step) {
  stepBegun();
  try {
    LibraryThread::Start(LibraryThread::Role::kJoinedByNothing, [step = std::move(step)] {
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

void StartBeforeTheReapersEndWait(void (*start)()) { g_start_first.store(start); }

std::function<void()> Reaper::Awaited(const void* object, std::function<void()> step) {
  return [on_its_way = std::make_shared<const OnItsWay>(object), step = std::move(step)] {
    step();
  };
}

Reaper::Hold::Hold(const void* object) {
  Steps& all = record();
  const std::lock_guard<std::mutex> lock(all.mutex);
  id_ = ++all.last_hold;
  all.holds.push_back({id_, std::this_thread::get_id(), object});
}

Reaper::Hold::Hold(Hold&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Reaper::Hold& Reaper::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    end();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Reaper::Hold::~Hold() { end(); }

void Reaper::Hold::end() {
  if (id_ == 0) return;
  Steps& all = record();
  const std::lock_guard<std::mutex> lock(all.mutex);
  all.holds.erase(std::find_if(all.holds.begin(), all.holds.end(),
                               [this](const HeldObject& hold) { return hold.id == id_; }));
  id_ = 0;
}

void Reaper::AwaitIdle() {
  Steps& all = steps();
  std::unique_lock<std::mutex> lock(all.mutex);
  all.idle.wait(lock, [&all] { return all.running == 0; });
}

}  // namespace jexobase
