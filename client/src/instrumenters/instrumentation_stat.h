#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace jexobase {

// Count, extremes, mean and sum of a series of samples (byte counts or
// millisecond durations). The mean is the truncated quotient in the sample
// type's own arithmetic, so a signed series never wraps through an unsigned
// conversion.
template <typename T>
struct InstrumentationStat {
  uint64_t num_calls = 0;
  T min{};
  T max{};
  T avg{};
  T total{};

  static InstrumentationStat Sample(T value) { return {1, value, value, value, value}; }

  // Folds other's samples into this record. A record without samples
  // changes nothing (its zero min would otherwise replace the real one).
  void Merge(const InstrumentationStat& other) {
    if (other.num_calls == 0) return;
    if (max < other.max || num_calls == 0) max = other.max;
    if (other.min < min || num_calls == 0) min = other.min;
    total += other.total;
    num_calls += other.num_calls;
    avg = total / static_cast<T>(num_calls);
  }

  void Add(T value) { Merge(Sample(value)); }
};

// Orders the rows of a statistics table: largest total first, equal totals
// by tag, so that a table reads the same on every run.
template <typename Stat, typename TotalOf>
void SortRowsByTotal(std::vector<std::pair<std::string, Stat>>& rows, TotalOf total_of) {
  std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    const auto ta = total_of(a.second);
    const auto tb = total_of(b.second);
    return ta != tb ? ta > tb : a.first < b.first;
  });
}

}  // namespace jexobase
