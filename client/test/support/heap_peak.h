#pragma once

#include <cstdint>

namespace jexobase::testing_util {

// The most heap the process held, above what it held when the peak was
// made, at any moment while the peak is alive: the test that a path's
// memory grows with its input as it should. Every thread's allocations
// count. It uses the sanitizer runtime's malloc and free hooks; without a
// sanitizer runtime Available() is false and nothing is counted. One at a
// time.
class HeapPeak {
 public:
  HeapPeak();
  ~HeapPeak();

  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  static bool Available();
  std::int64_t Bytes() const;
};

}  // namespace jexobase::testing_util
