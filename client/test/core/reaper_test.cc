#include "core/reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/host_gate.h"
#include "core/library_thread.h"
#include "core/lifecycle.h"
#include "core/public_call.h"
#include "support/manual_clock.h"

namespace jexobase {
namespace {

// Set by the child's own exit handler, which runs before the reaper's: the
// program's end has begun.
std::promise<void> g_end_begun;

// In the child: a step on its way (a destroy put off for a library thread's
// host call) is held by a thread that, once the program's end has begun,
// hands it to the reaper or keeps it for good; then the program ends. What
// the end does after the reaper's wait says so.
[[noreturn]] void EndWithAStepOnItsWay(bool handed_over, bool held_first) {
  static const int object = 0;
  // A hold taken before the step, as the host's first public call takes
  // one: the reaper's handler still runs before those registered after it.
  if (held_first) {
    const Reaper::Hold first(&object);
  }
  // Registered before the reaper's handler, so run after it.
  std::atexit([] { std::fputs("the end went on\n", stderr); });
  std::function<void()> step =
      Reaper::Awaited(&object, [] { std::fputs("the step ran\n", stderr); });
  std::atexit([] { g_end_begun.set_value(); });
  std::thread([step = std::move(step), handed_over, begun = g_end_begun.get_future()]() mutable {
    begun.wait();
    if (handed_over) {
      Reaper::Run(std::move(step));
      return;
    }
    std::promise<void>().get_future().wait();
  }).detach();
  std::exit(0);
}

// The program's end waits for a step handed to the reaper only after the end
// began, and runs it; a step that never comes holds the end only for the
// reaper's bound, never for good.
TEST(ReaperTest, TheProgramsEndWaitsForAStepOnItsWayWithinItsBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool handed_over;
    bool held_first;
    const char* heard;
  };
  for (const Case& c : {
           Case{"handed over as the end begins", true, false, "the step ran(.|\n)*the end went on"},
           Case{"kept for good", false, false, "the end went on"},
           Case{"handed over, a hold taken first", true, true,
                "the step ran(.|\n)*the end went on"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(EndWithAStepOnItsWay(c.handed_over, c.held_first), ::testing::ExitedWithCode(0),
                c.heard);
  }
}

// The children below end the program (std::exit) while destroys wait for
// holds on their objects. The library's timed waits run on a clock that a
// watcher moves on once the end has begun, as the child's row asks, saying
// that the end waited.
enum class Watch {
  // The end must not wait: only an end still waiting after a bound (a
  // fault; the row fails rather than hangs) is moved past its wait.
  kNoWait,
  // The end waits for another host thread, which the watcher then lets go.
  kLetGo,
  // The end waits for a hold that never ends: moved past its wait.
  kMovePast,
};

struct Ending {
  testing::ManualClock clock;
  std::atomic<bool> begun{false};
  std::promise<void> let_go;
};

// A bound, not a pace: the end has gone on long before, or the row fails.
constexpr std::chrono::seconds kEndPatience{30};

bool WaitsPastTheBound(Ending& ending) {
  const auto limit = std::chrono::steady_clock::now() + kEndPatience;
  while (std::chrono::steady_clock::now() < limit) {
    if (ending.clock.waiters() == 0) return false;
    std::this_thread::yield();
  }
  return true;
}

void WatchTheEnd(Ending& ending, Watch watch) {
  while (!ending.begun || (watch != Watch::kNoWait && ending.clock.waiters() == 0)) {
    std::this_thread::yield();
  }
  if (watch == Watch::kLetGo) {
    std::fputs("the end waited\n", stderr);
    ending.let_go.set_value();
    if (!WaitsPastTheBound(ending)) return;
    std::fputs("the end still waited\n", stderr);
  } else if (watch == Watch::kNoWait) {
    if (!WaitsPastTheBound(ending)) return;
    std::fputs("the end waited\n", stderr);
  } else {
    std::fputs("the end waited\n", stderr);
  }
  // Until the program has ended: each wait is moved past, however late.
  for (;;) {
    if (ending.clock.waiters() != 0) ending.clock.Advance(Reaper::kExitWait);
    std::this_thread::yield();
  }
}

Ending& StartEnding(Watch watch) {
  // Registered before the reaper's handler, so run after it.
  std::atexit([] { std::fputs("the end went on\n", stderr); });
  Reaper::AwaitIdle();
  // Never destroyed, nor are the children's objects: the program's end
  // goes on while other threads still reach them.
  static Ending& ending = *new Ending;
  // Run before the reaper's handler: only its wait is the end's.
  std::atexit([] { ending.begun = true; });
  g_systemClock = &ending.clock;
  std::thread([watch] { WatchTheEnd(ending, watch); }).detach();
  return ending;
}

// An object of the host's, whose destroy says so.
struct Object {
  explicit Object(const char* name) : name(name) {}
  void Destroy() {
    lifecycle.Destroy([this] { std::fprintf(stderr, "destroyed %s\n", name); });
  }
  const char* name;
  Lifecycle lifecycle{[] {}, [] {}, [] {}};
};

// A callback on another host thread destroys `object` and holds it until
// `let_go` is ready: the destroy waits for that call.
void HeldByAnotherHostThread(Object& object, std::future<void> let_go) {
  std::promise<void> asked;
  std::future<void> destroy_asked = asked.get_future();
  std::thread([&object, asked = std::move(asked), let_go = std::move(let_go)]() mutable {
    const PublicCall callback;
    const Lifecycle::Use use(object.lifecycle);
    object.Destroy();
    asked.set_value();
    let_go.wait();
  }).detach();
  destroy_asked.wait();
}

// The host ends the program from inside a callback of an object whose
// destroy it asked in that same callback.
[[noreturn]] void EndInsideTheCallbackOfTheDestroy() {
  StartEnding(Watch::kNoWait);
  static Object& object = *new Object("a");
  const PublicCall callback;
  const Lifecycle::Use use(object.lifecycle);
  object.Destroy();
  std::exit(0);
}

// The same once the destroy came due inside an inner call: it waits for
// this thread's outermost call.
[[noreturn]] void EndInsideTheOuterCallOfADueDestroy() {
  StartEnding(Watch::kNoWait);
  static Object& object = *new Object("a");
  const PublicCall outer;
  {
    const Lifecycle::Use use(object.lifecycle);
    object.Destroy();
  }
  std::exit(0);
}

// The same from a web request on one of the library's threads, whose host
// call the destroy waits for.
[[noreturn]] void EndInsideAWebRequestOfTheDestroy() {
  StartEnding(Watch::kNoWait);
  static Object& object = *new Object("a");
  std::thread([] {
    LibraryThread::MarkCurrent();
    const HostGate::Pass web_request = object.lifecycle.HostCalls()->Enter();
    object.Destroy();
    std::exit(0);
  }).detach();
  std::promise<void>().get_future().wait();
  std::abort();
}

// The program ends on a second host thread while the first holds.
[[noreturn]] void EndOnASecondHostThread() {
  Ending& ending = StartEnding(Watch::kLetGo);
  static Object& object = *new Object("a");
  HeldByAnotherHostThread(object, ending.let_go.get_future());
  std::exit(0);
}

// The program ends on a thread that holds nothing while another thread
// holds the object for good.
[[noreturn]] void EndWhileAnotherThreadHoldsForGood() {
  StartEnding(Watch::kMovePast);
  static Object& object = *new Object("a");
  static std::promise<void>& never = *new std::promise<void>;
  HeldByAnotherHostThread(object, never.get_future());
  std::exit(0);
}

// Two objects: this thread's callback holds one, another host thread the
// other.
[[noreturn]] void EndHoldingOneOfTwo() {
  Ending& ending = StartEnding(Watch::kLetGo);
  static Object& held_here = *new Object("a");
  static Object& held_elsewhere = *new Object("b");
  HeldByAnotherHostThread(held_elsewhere, ending.let_go.get_future());
  const PublicCall callback;
  const Lifecycle::Use use(held_here.lifecycle);
  held_here.Destroy();
  std::exit(0);
}

// The same inside a call that holds the object from outside its public
// calls (a meeting's call holding its facade).
[[noreturn]] void EndInsideATryHold() {
  StartEnding(Watch::kNoWait);
  static Object& object = *new Object("a");
  const std::unique_ptr<Lifecycle::Use> hold = object.lifecycle.TryHold();
  object.Destroy();
  std::exit(0);
}

// This thread's hold for a take-down was handed to another host thread's
// call, which the destroy waits for: the end waits for both.
[[noreturn]] void EndHavingHandedATakeDownOn() {
  Ending& ending = StartEnding(Watch::kLetGo);
  static Object& object = *new Object("a");
  HeldByAnotherHostThread(object, ending.let_go.get_future());
  object.lifecycle.TakeDownAfterTheOtherUses(object.lifecycle.HoldForTakeDown(), [] {
    std::fputs("taken down\n", stderr);
  });
  std::exit(0);
}

// The program's end waits for no step that only a hold of its own thread
// keeps (it never ends), and for every other, within its bound.
TEST(ReaperTest, TheProgramsEndWaitsForNoStepItsOwnCallHolds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*end)();
    const char* heard;
  };
  for (const Case& c : {
           Case{"inside the callback of the destroy", EndInsideTheCallbackOfTheDestroy,
                "^the end went on\n$"},
           Case{"inside the outer call of a due destroy", EndInsideTheOuterCallOfADueDestroy,
                "^the end went on\n$"},
           Case{"inside a web request of the destroy", EndInsideAWebRequestOfTheDestroy,
                "^the end went on\n$"},
           Case{"on a second host thread", EndOnASecondHostThread,
                "^the end waited\ndestroyed a\nthe end went on\n$"},
           Case{"while another thread holds for good", EndWhileAnotherThreadHoldsForGood,
                "^the end waited\nthe end went on\n$"},
           Case{"holding one of two", EndHoldingOneOfTwo,
                "^the end waited\ndestroyed b\nthe end went on\n$"},
           Case{"inside a hold from outside the public calls", EndInsideATryHold,
                "^the end went on\n$"},
           Case{"having handed a take-down on", EndHavingHandedATakeDownOn,
                "^the end waited\ntaken down\ndestroyed a\nthe end went on\n$"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.end(), ::testing::ExitedWithCode(0), c.heard);
  }
}

}  // namespace
}  // namespace jexobase
