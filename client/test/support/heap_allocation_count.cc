#include "support/heap_allocation_count.h"

#include <cstddef>

#include "support/sanitizer_heap_hooks.h"

namespace jexobase::testing_util {
namespace {

// Thread-local, so that other threads' allocations do not count; the
// initial-exec model keeps the hook itself from allocating.
__attribute__((tls_model("initial-exec"))) thread_local bool t_counting = false;
__attribute__((tls_model("initial-exec"))) thread_local int t_count = 0;

void OnMalloc(const volatile void*, size_t) {
  if (t_counting) ++t_count;
}

void OnFree(const volatile void*) {}

bool InstallHookOnce() {
  static const bool installed = InstallSanitizerHeapHooks(&OnMalloc, &OnFree);
  return installed;
}

}  // namespace

bool HeapAllocationCount::Available() { return InstallHookOnce(); }

HeapAllocationCount::HeapAllocationCount() {
  t_count = 0;
  t_counting = InstallHookOnce();
}

HeapAllocationCount::~HeapAllocationCount() { t_counting = false; }

int HeapAllocationCount::Count() const { return t_count; }

}  // namespace jexobase::testing_util
