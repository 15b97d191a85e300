#pragma once

namespace jexobase::testing_util {

// Counts the heap allocations that the constructing thread makes while the
// count is alive: the test that a hot path allocates nothing. It uses the
// sanitizer runtime's malloc hook; without a sanitizer runtime Available()
// is false and nothing is counted.
class HeapAllocationCount {
 public:
  HeapAllocationCount();
  ~HeapAllocationCount();

  HeapAllocationCount(const HeapAllocationCount&) = delete;
  HeapAllocationCount& operator=(const HeapAllocationCount&) = delete;

  static bool Available();
  int Count() const;
};

}  // namespace jexobase::testing_util
