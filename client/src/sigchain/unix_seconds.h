#pragma once

#include <cstdint>
#include <gsl/narrow>

namespace jexobase {

// Whole seconds since 1970 of a chain time in nanoseconds, truncated toward
// zero. A time one second or more before 1970 throws gsl::narrowing_error:
// no device record may carry a negative time.
inline int64_t UnixSeconds(int64_t nanoseconds) {
  return static_cast<int64_t>(gsl::narrow<uint64_t>(nanoseconds / 1'000'000'000));
}

}  // namespace jexobase
