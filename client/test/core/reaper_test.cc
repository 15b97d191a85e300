#include "core/reaper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace jexobase {
namespace {

// Set by the child's own exit handler, which runs before the reaper's: the
// program's end has begun.
std::promise<void> g_end_begun;

// In the child: a step on its way (a destroy put off for a library thread's
// host call) is held by a thread that, once the program's end has begun,
// hands it to the reaper or keeps it for good; then the program ends. What
// the end does after the reaper's wait says so.
[[noreturn]] void EndWithAStepOnItsWay(bool handed_over) {
  // Registered before the reaper's handler, so run after it.
  std::atexit([] { std::fputs("the end went on\n", stderr); });
  std::function<void()> step = Reaper::Awaited([] { std::fputs("the step ran\n", stderr); });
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
    const char* heard;
  };
  for (const Case& c :
       {Case{"handed over as the end begins", true, "the step ran(.|\n)*the end went on"},
        Case{"kept for good", false, "the end went on"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(EndWithAStepOnItsWay(c.handed_over), ::testing::ExitedWithCode(0), c.heard);
  }
}

}  // namespace
}  // namespace jexobase
