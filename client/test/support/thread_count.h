#pragma once

#include <cstddef>

namespace jexobase::testing {

// How many threads the test process has right now, read from the kernel
// (Linux) so that no thread can hide; a sanitizer runtime's own background
// thread, if any, is always among them.
std::size_t ThreadCount();
// How many file descriptors the test process holds open right now, read
// from the kernel (Linux) in the same way.
std::size_t OpenDescriptorCount();

}  // namespace jexobase::testing
