#pragma once

#include <functional>

namespace jexobase {

// Test builds let a test act on a host thread that a queue handed one of its
// tasks back to once the queue's flush was over (Manager::TakeBack), before
// that thread ends it (Manager::EndTakenBack), to land the owner's Uninit
// there. Other builds keep nothing and call nothing.
class TakenBackHook {
 public:
  // Arms `act` for the next task handed back on any thread, once, in place
  // of one still armed.
  static void Arm(std::function<void()> act);
  static void Disarm();
  // A task handed back is about to be ended.
  static void Reached();
};

}  // namespace jexobase
