#pragma once

// How a benchmark names the baseline it is measured against, a benchmark of
// the same program timed in the same run: its label reads "vs <baseline>".
// ./scripts/bench prints the median ratio of the two CPU times over
// interleaved repetitions, with its spread.

#include <benchmark/benchmark.h>

#include <string>

inline void CompareWith(benchmark::State& state, const char* baseline) {
  state.SetLabel(std::string("vs ") + baseline);
}
