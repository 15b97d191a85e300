#pragma once

#include <optional>
#include <thread>
#include <utility>

#include "core/slot_holding.h"

namespace jexobase {

// The threads the library starts, each marked with what it is for, so that
// a public call can tell whether it comes from the host's own thread or from
// inside one of the library's (a web request, a secret-store read or a line
// that a worker hands the host), and whether a take-down may run where it
// is asked.
class LibraryThread {
 public:
  enum class Role {
    // Joined by the take-down of what it serves (a pool's worker, the
    // endpoint's, a timed dispatch's): a take-down asked there must not
    // join the thread it runs on.
    kJoinedByATakeDown,
    // Joined by nothing (the reaper's): a take-down runs there.
    kJoinedByNothing,
  };

  // What the work a thread runs is bound to: the holding of an app slot
  // whose object its host calls reach, or none (runtime/mail_app_slots.h).
  using WorkBinding = std::optional<SlotHolding>;

  // Runs `entry` on a new thread marked with `role`: every thread the
  // library starts is started here. A thread a take-down joins does part
  // of its starter's work, and is bound as its starter's work is, so that
  // its host calls reach that work's object or none, never the next holder
  // of its slot; a reaper's step is the take-down it is handed, and starts
  // unbound.
  template <typename F>
  static std::thread Start(Role role, F&& entry) {
    const WorkBinding binding = role == Role::kJoinedByATakeDown ? BoundWork() : std::nullopt;
    return std::thread([role, binding, entry = std::forward<F>(entry)]() mutable {
      MarkCurrent(role);
      BindWork(binding);
      entry();
    });
  }

  // The binding of the calling thread's work, and its change.
  static WorkBinding BoundWork();
  static void BindWork(WorkBinding binding);

  // Any of the library's threads: a step only the host's own thread may
  // carry out (it hands the host what only that thread may take) is not
  // carried out here.
  static bool Current();
  // One that a take-down would join: the take-down is not carried out here.
  static bool JoinedByATakeDown();

  // Marks the calling thread; Start does, and a test fixture that plays one
  // of the library's threads.
  static void MarkCurrent(Role role = Role::kJoinedByATakeDown);
};

}  // namespace jexobase
