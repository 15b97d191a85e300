#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace jexobase {

// Frees the entry objects whose destroy was asked on one of the library's
// own threads: their take-down joins that thread, so it runs on a thread of
// the reaper's, which ends once the step has run. The program's end (exit,
// or a return from main) waits for the steps still running and for those
// still on their way, within kExitWait, except those that only the thread
// ending the program could let come due.
class Reaper {
 public:
  // How long the program's end waits. Longer than a take-down takes with
  // each of its own bounded waits spent; a step still running past it may
  // wait for the very thread that ends the program.
  static constexpr std::chrono::seconds kExitWait{10};

  // The calling thread's hold on an object, for as long as it lives: a step
  // of that object on its way waits for it (a public call under way, a step
  // queued for the thread's outermost call, a library thread's host call).
  // The program's end, asked from inside that hold (a callback of the very
  // call), never lets the hold end, so it does not wait for the object's
  // steps. `object` only names the object; it is never reached.
  class Hold {
   public:
    // Holds nothing.
    Hold() = default;
    explicit Hold(const void* object);
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    void end();
    std::uint64_t id_ = 0;
  };

  // Runs `step` on a new thread of its own, one of the library's threads
  // that nothing joins (LibraryThread::Role::kJoinedByNothing): a take-down
  // runs there, and hands the host nothing on it. False (and `step` never
  // runs) when no thread can be made.
  static bool Run(std::function<void()> step);
  // `step` of `object`, counted as on its way for as long as a copy of it
  // lives: a destroy put off until the holds on its object end, which may
  // then hand it to Run (the last of them a host call on a library thread
  // that returns as the program ends). The count ends once the last copy
  // goes, after the step has run or was dropped.
  static std::function<void()> Awaited(const void* object, std::function<void()> step);
  // Returns once every step handed over so far, or on its way, has run:
  // what a test waits for before it frees the host objects those steps may
  // still reach.
  static void AwaitIdle();
};

}  // namespace jexobase
