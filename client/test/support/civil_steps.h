#pragma once

#include <gtest/gtest.h>

#include <string>

namespace jexobase::testing {

// The steps of the civil clock a row takes, in hours: a time server's
// correction back and one forward. A span kept in memory must come out of
// both as long as it went in.
inline auto CivilSteps() { return ::testing::Values(-1, 1); }

// The row's name for its step.
inline std::string CivilStepName(::testing::TestParamInfo<int> const& info) {
  return info.param < 0 ? "AnHourBack" : "AnHourForward";
}

}  // namespace jexobase::testing
