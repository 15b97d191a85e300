#include "support/heap_allocation_count.h"

#include <cstddef>

// Provided by the sanitizer runtimes (ASan, TSan); null in a build without
// one.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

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
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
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
