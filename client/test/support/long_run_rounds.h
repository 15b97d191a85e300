#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace jexobase::testing {

// A long run in two batches: `round(r)` for r = 1, 2, ..., first `n` rounds,
// then `4 * n` more, and `check(done)` after each batch, `done` counting the
// rounds run so far with the test's own round 0. What a run leaves behind
// must not grow with its length, so each check compares against what the
// first round left. Stops at a round's fatal failure.
template <typename Round, typename Check>
void RunNThen4NRounds(std::size_t n, Round&& round, Check&& check) {
  std::size_t r = 1;
  for (const std::size_t rounds : {n, 4 * n}) {
    for (std::size_t i = 0; i < rounds; ++i, ++r) {
      round(r);
      if (::testing::Test::HasFatalFailure()) return;
    }
    SCOPED_TRACE("after round " + std::to_string(r - 1));
    check(r);
  }
}

}  // namespace jexobase::testing
