#pragma once

#include <cstddef>
#include <cstdint>
#include <gsl/span>

namespace jexobase {

// Whether two sender ids are the same bytes. Every media packet compares
// one: a plain loop over its few bytes costs less than a call to memcmp or
// the span's checked iterators.
inline bool sameSender(gsl::span<const std::uint8_t> a, gsl::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.data()[i] != b.data()[i]) return false;
  }
  return true;
}

}  // namespace jexobase
