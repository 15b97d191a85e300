#pragma once

#include <cstddef>
#include <string>

namespace jexobase::testing {

// `size` bytes from `first` up in steps of 3, with no repeated run: a freed
// block that holds them can only hold a copy of this value, so they stand
// in for a secret under a freed-memory watch.
std::string Telltale(char first, std::size_t size);

}  // namespace jexobase::testing
