#include "support/sanitizer_heap_hooks.h"

// Provided by the sanitizer runtimes; null in a build without one.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*))
    __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
}

namespace jexobase::testing_util {

bool InstallSanitizerHeapHooks(MallocHook on_malloc, FreeHook on_free) {
  return __sanitizer_install_malloc_and_free_hooks != nullptr &&
         __sanitizer_get_allocated_size != nullptr &&
         __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
}

std::size_t SanitizerAllocatedSize(const volatile void* block) {
  return __sanitizer_get_allocated_size(block);
}

}  // namespace jexobase::testing_util
