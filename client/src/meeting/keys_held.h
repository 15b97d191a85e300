#pragma once

#include <functional>
#include <vector>

#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

class SecretKeySeedBag;
class SecretKeySeeds;

// Every key a meeting's two seed stores hold, each full key with its stored
// steps, as they stood at one moment: read under both stores' locks at
// once, so that no change of either (a seed replaced with its steps, a key
// forgotten or stored) lands between two keys read. `seeds` is null before
// the meeting is joined.
std::vector<SecretKeySeed> KeysHeldIn(const SecretKeySeedBag& bag, const SecretKeySeeds* seeds);

// Test builds let a test change a store while a read of KeysHeldIn is
// under way, once, on any thread: at the moment the read has taken what it
// reads, just after the stores are let go. Other builds keep nothing and
// call nothing.
class KeysHeldReadHook {
 public:
  // Arms `act` for the next read, in place of one still armed.
  static void Arm(std::function<void()> act);
  static void Disarm();
  // A read took its keys.
  static void Reached();
};

}  // namespace jexobase
