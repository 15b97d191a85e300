#pragma once

#include <cstdint>
#include <vector>

namespace jexobase::testing_util {

// Looks into every heap block the process frees while it is alive and counts
// the blocks that still hold one of the given byte patterns: the test that a
// secret was wiped before its memory went back to the heap. It uses the
// sanitizer runtime's free hook, which runs before the block is poisoned or
// reused, so reading the block there is sound. Without a sanitizer runtime
// Available() is false and nothing is counted. One watch at a time; it
// shares its hook with the scenario-wide watch (support/freed_secret_watch.h)
// and counts apart from it. JEXOBASE_FREED_SECRET_STACKS=1 prints the stack
// of each block counted.
class FreedMemoryWatch {
 public:
  // At most 4 patterns of 1 to 128 bytes each.
  explicit FreedMemoryWatch(const std::vector<std::vector<uint8_t>>& patterns);
  ~FreedMemoryWatch();

  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  static bool Available();
  // Freed blocks that held a pattern since construction.
  int Hits() const;
};

}  // namespace jexobase::testing_util
