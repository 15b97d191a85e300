#include "runtime/taken_back_hook.h"

#ifdef JEXOBASE_TAKEN_BACK_HOOK
#include <mutex>
#include <utility>
#endif

namespace jexobase {

#ifdef JEXOBASE_TAKEN_BACK_HOOK

namespace {
std::mutex g_mutex;
std::function<void()> g_armed;
}  // namespace

void TakenBackHook::Arm(std::function<void()> act) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_armed = std::move(act);
}

void TakenBackHook::Disarm() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_armed = nullptr;
}

void TakenBackHook::Reached() {
  std::function<void()> act;
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    act = std::exchange(g_armed, nullptr);
  }
  if (act) act();
}

#else

void TakenBackHook::Arm(std::function<void()> /*act*/) {}

void TakenBackHook::Disarm() {}

void TakenBackHook::Reached() {}

#endif

}  // namespace jexobase
