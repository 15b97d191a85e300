#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace jexobase::testing_util {

struct NameCase {
  std::int64_t value;
  std::string name;
};

// Checks to_string of Enum for every named value and for values around the
// table, which print as prefix + number + ">". The names of an enumeration
// outside namespace jexobase are found only when declared before this header
// (a test includes the header it tests first).
template <typename Enum>
void ExpectNames(const std::vector<NameCase>& named, const std::vector<NameCase>& unnamed) {
  for (const NameCase& c : named) {
    EXPECT_EQ(to_string(static_cast<Enum>(c.value)), c.name) << c.value;
  }
  for (const NameCase& c : unnamed) {
    EXPECT_EQ(to_string(static_cast<Enum>(c.value)), c.name) << c.value;
  }
}

}  // namespace jexobase::testing_util
