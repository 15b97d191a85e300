/*
 * Copies the seeds of both stores into one vector while their mutexes are held, then reaches a
 * hook that does something only when JEXOBASE_KEYS_HELD_READ_HOOK is defined.
 */
#include "meeting/keys_held.h"

#include <mutex>
#include <utility>

#include "meeting/ratchet.h"
#include "meeting/secret_key_seeds.h"

namespace jexobase {

std::vector<SecretKeySeed> KeysHeldIn(const SecretKeySeedBag& bag, const SecretKeySeeds* seeds) {
  std::vector<SecretKeySeed> held;
  {
    std::unique_lock<std::mutex> bag_lock(bag.mutex_, std::defer_lock);
    std::unique_lock<std::mutex> seeds_lock;
    if (seeds != nullptr) {
      seeds_lock = std::unique_lock<std::mutex>(seeds->mutex_, std::defer_lock);
      // Locking both deferred locks in one call avoids deadlock with a thread that takes the two
      // mutexes in the other order.
      std::lock(bag_lock, seeds_lock);
    } else {
      bag_lock.lock();
    }
    for (const auto& [base, steps] : bag.seeds_by_base_) {
      for (const auto& [generation, seed] : steps) held.push_back(*seed);
    }
    if (seeds != nullptr) {
      // A seed present in both stores is returned twice.
      for (const auto& [generation, seed] : seeds->seeds_by_gen_) held.push_back(seed);
    }
  }
  KeysHeldReadHook::Reached();
  return held;
}

#ifdef JEXOBASE_KEYS_HELD_READ_HOOK

namespace {
std::mutex g_mutex;
std::function<void()> g_armed;
}  // namespace

void KeysHeldReadHook::Arm(std::function<void()> act) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_armed = std::move(act);
}

void KeysHeldReadHook::Disarm() { Arm(nullptr); }

void KeysHeldReadHook::Reached() {
  std::function<void()> act;
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    // Emptying g_armed under the lock lets just one of two racing reads get the act; running it
    // after unlocking lets it call Arm again, as g_mutex is not recursive.
    act = std::exchange(g_armed, nullptr);
  }
  if (act) act();
}

#else

void KeysHeldReadHook::Arm(std::function<void()> /*act*/) {}

void KeysHeldReadHook::Disarm() {}

void KeysHeldReadHook::Reached() {}

#endif

}  // namespace jexobase
