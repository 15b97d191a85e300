#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace jexobase::testing {

// A way anybody who may write a meeting value can spoil one that was stored,
// version byte included: the value it stores over it (none: the value is
// deleted).
struct SpoiledValue {
  const char* name;
  std::vector<std::uint8_t> (*spoiled)(std::vector<std::uint8_t> const& stored);
};

// Named in a row's failure by its name alone.
inline void PrintTo(SpoiledValue const& value, std::ostream* os) { *os << value.name; }

// Of a version nobody reads, the version byte alone, cut short, garbage under
// the version this device reads.
std::vector<SpoiledValue> SpoiledValues();
// SpoiledValues(), and the value deleted.
std::vector<SpoiledValue> SpoiledOrDeletedValues();

}  // namespace jexobase::testing
