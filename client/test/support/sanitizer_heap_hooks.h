#pragma once

// The sanitizer runtimes' (ASan, TSan) heap hooks, for fixtures that watch
// the heap. A build without a sanitizer runtime has none.

#include <cstddef>

namespace jexobase::testing_util {

using MallocHook = void (*)(const volatile void* block, std::size_t size);
using FreeHook = void (*)(const volatile void* block);

// Installs the pair for good (the runtime cannot take one back), so call it
// once per pair; false without a sanitizer runtime.
bool InstallSanitizerHeapHooks(MallocHook on_malloc, FreeHook on_free);
// The size of a block still allocated, as a free hook sees it; only once
// InstallSanitizerHeapHooks has succeeded.
std::size_t SanitizerAllocatedSize(const volatile void* block);

}  // namespace jexobase::testing_util
