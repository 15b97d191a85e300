#pragma once

#include <cstdint>
#include <vector>

namespace jexobase::testing_util {

// Looks into every heap block the process frees while it is alive and counts
// the blocks that still hold one of the given byte patterns: the test that a
// secret was wiped before its memory went back to the heap. It uses the
// sanitizer runtime's free hook, which runs before the block is poisoned or
// reused, so reading the block there is sound. Without a sanitizer runtime
// Available() is false and nothing is counted. One watch at a time.
class FreedMemoryWatch {
 public:
  // At most 4 patterns of 1 to 128 bytes each.
  explicit FreedMemoryWatch(const std::vector<std::vector<uint8_t>>& patterns);
  ~FreedMemoryWatch();

  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  static bool Available();

  // While one lives, the blocks its thread frees are not counted: the code
  // that makes one plays another party (the key server), whose copies of
  // what the library sent it are not the library's.
  class OtherParty {
   public:
    OtherParty();
    ~OtherParty();
    OtherParty(const OtherParty&) = delete;
    OtherParty& operator=(const OtherParty&) = delete;
  };
  // Counts again, inside an OtherParty, while that party hands something to
  // the library or calls it.
  class BackToLibrary {
   public:
    BackToLibrary();
    ~BackToLibrary();
    BackToLibrary(const BackToLibrary&) = delete;
    BackToLibrary& operator=(const BackToLibrary&) = delete;

   private:
    int depth_;
  };

  // Freed blocks that held a pattern since construction.
  int Hits() const;
};

}  // namespace jexobase::testing_util
