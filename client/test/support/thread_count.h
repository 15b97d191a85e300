#pragma once

#include <cstddef>

namespace jexobase::testing {

// How many threads the test process has right now, read from the kernel
// (Linux) so that no thread can hide.
std::size_t ThreadCount();

}  // namespace jexobase::testing
