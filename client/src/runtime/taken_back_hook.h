#pragma once

#include <functional>

namespace jexobase {

// Test builds let a test act where a task a queue handed back once its
// flush was over is in hand: on the host thread holding it (Manager::TakeBack),
// before that thread ends it (Manager::EndTakenBack), to land the owner's
// Uninit there; and on the thread of that Uninit, as it begins to wait for
// it (Manager::DropSetAside), to let the holder go on there. Other builds
// keep nothing and call nothing.
class TakenBackHook {
 public:
  enum class Point {
    // A task handed back is about to be ended.
    kInHand,
    // DropSetAside is about to wait for a task in hand on another thread.
    kAwaitingInHand,
  };
  // Arms `act` for the next time any thread reaches `point`, once, in
  // place of one still armed there.
  static void Arm(Point point, std::function<void()> act);
  static void Disarm();
  static void Reached(Point point);
};

}  // namespace jexobase
