#include "support/heap_peak.h"

#include <atomic>
#include <cstddef>
#include <stdexcept>

#include "support/sanitizer_heap_hooks.h"

namespace jexobase::testing_util {
namespace {

std::atomic<bool> g_counting{false};
// Held above the start: a block made before it and freed while counting
// takes this below zero.
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

void OnMalloc(const volatile void*, size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  const std::int64_t held =
      g_held.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
      static_cast<std::int64_t>(size);
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

// The block is still allocated while the hook runs, so its size can be
// read.
void OnFree(const volatile void* p) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  g_held.fetch_sub(static_cast<std::int64_t>(SanitizerAllocatedSize(p)), std::memory_order_relaxed);
}

bool InstallHookOnce() {
  static const bool installed = InstallSanitizerHeapHooks(&OnMalloc, &OnFree);
  return installed;
}

}  // namespace

bool HeapPeak::Available() { return InstallHookOnce(); }

HeapPeak::HeapPeak() {
  if (g_counting.load()) throw std::logic_error("one HeapPeak at a time");
  g_held = 0;
  g_peak = 0;
  g_counting = InstallHookOnce();
}

HeapPeak::~HeapPeak() { g_counting = false; }

std::int64_t HeapPeak::Bytes() const { return g_peak.load(); }

}  // namespace jexobase::testing_util
