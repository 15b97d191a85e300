#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zududur/cpp/media_package.h"

namespace jexobase::jexobox::encryption::symmetric::aesgcm::test_values {

// A key whose bytes step by 3 from `first`: two firsts give two keys.
inline SecretKey MakeKey(uint8_t first) {
  SecretKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + 3 * i);
  return key;
}

// `n` bytes that do not repeat within 256, starting from `seed`.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

}  // namespace jexobase::jexobox::encryption::symmetric::aesgcm::test_values
