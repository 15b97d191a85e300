#pragma once

// The most heap a benchmark's code held through operator new at any moment
// of a scope, above what was held when the scope began: a memory goal
// measured the way a time goal is. It replaces the global operator new and
// delete of the program, so include it from one file of a benchmark
// program only. Outside a scope the replacements only pass through to
// malloc and free.

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_heap {

inline std::atomic<bool> counting{false};
// Held above the scope's start: a block made before it and freed inside
// takes this below zero.
inline std::atomic<std::int64_t> held{0};
inline std::atomic<std::int64_t> peak{0};

inline void Count(std::int64_t bytes) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const std::int64_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

inline void* Allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  Count(static_cast<std::int64_t>(malloc_usable_size(p)));
  return p;
}

inline void Release(void* p) noexcept {
  if (p == nullptr) return;
  Count(-static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

class Scope {
 public:
  Scope() {
    held = 0;
    peak = 0;
    counting = true;
  }
  ~Scope() { counting = false; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  std::int64_t Bytes() const { return peak.load(); }
};

}  // namespace bench_heap

void* operator new(std::size_t size) { return bench_heap::Allocate(size); }
void* operator new[](std::size_t size) { return bench_heap::Allocate(size); }
void operator delete(void* p) noexcept { bench_heap::Release(p); }
void operator delete[](void* p) noexcept { bench_heap::Release(p); }
void operator delete(void* p, std::size_t) noexcept { bench_heap::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { bench_heap::Release(p); }
