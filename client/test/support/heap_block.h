#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace jexobase::testing_util {

// Heap blocks a test makes and frees itself, for the freed-memory watches to
// look into: through volatile pointers, so that no allocation or free is
// elided.
inline void* (*volatile g_malloc)(std::size_t) = &std::malloc;
inline void (*volatile g_free)(void*) = &std::free;

// A block from g_malloc of `block_size` bytes of `fill`, with `bytes` (a
// contiguous range of bytes) copied in at `offset`. The range is not copied
// anywhere else: a copy freed while a watch looks would count.
template <typename Bytes>
void* BlockHolding(const Bytes& bytes, std::size_t block_size, std::size_t offset,
                   unsigned char fill) {
  auto* block = static_cast<unsigned char*>(g_malloc(block_size));
  std::memset(block, fill, block_size);
  if (std::size(bytes) != 0) std::memcpy(block + offset, std::data(bytes), std::size(bytes));
  return block;
}

}  // namespace jexobase::testing_util
