#pragma once

#include <cstddef>

namespace jexobase::testing {

// How many file descriptors the test process holds open right now, read
// from the kernel (Linux), the one the count itself opens left out.
std::size_t OpenFileCount();

}  // namespace jexobase::testing
