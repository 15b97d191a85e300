/*
 * Keeps at most one armed action for each point in test builds and runs it once, on the thread
 * that gets there first; without JEXOBASE_TAKEN_BACK_HOOK the functions do nothing.
 */
#include "runtime/taken_back_hook.h"

#ifdef JEXOBASE_TAKEN_BACK_HOOK
#include <map>
#include <mutex>
#include <utility>
#endif

namespace jexobase {

#ifdef JEXOBASE_TAKEN_BACK_HOOK

namespace {
std::mutex g_mutex;
std::map<TakenBackHook::Point, std::function<void()>> g_armed;
}  // namespace

void TakenBackHook::Arm(Point point, std::function<void()> act) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_armed[point] = std::move(act);
}

void TakenBackHook::Disarm() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_armed.clear();
}

void TakenBackHook::Reached(Point point) {
  // Moved out and erased under the lock but called after it is released, so the action may itself
  // call Arm or Disarm without deadlock.
  std::function<void()> act;
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    const auto armed = g_armed.find(point);
    if (armed == g_armed.end()) return;
    act = std::move(armed->second);
    g_armed.erase(armed);
  }
  act();
}

#else

void TakenBackHook::Arm(Point /*point*/, std::function<void()> /*act*/) {}

void TakenBackHook::Disarm() {}

void TakenBackHook::Reached(Point /*point*/) {}

#endif

}  // namespace jexobase
