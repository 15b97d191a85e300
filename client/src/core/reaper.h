#pragma once

#include <functional>

namespace jexobase {

// Frees the entry objects whose destroy was asked on one of the library's
// own threads: their take-down joins that thread, so it runs on a thread of
// the reaper's, which ends once the step has run. The program's end (exit,
// or a return from main) waits for the steps still running.
class Reaper {
 public:
  // Runs `step` on a new thread of its own; false (and `step` never runs)
  // when no thread can be made.
  static bool Run(std::function<void()> step);
  // Returns once every step handed over so far has run: what a test waits
  // for before it frees the host objects those steps may still reach.
  static void AwaitIdle();
};

}  // namespace jexobase
