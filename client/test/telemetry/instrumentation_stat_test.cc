/*
 * Checks the running record of count, min, max, mean and total that Add feeds one sample at a time
 * and Merge joins with another record. The mean is an integer quotient of total and count, so the
 * tests pin its truncation, its sign and the handling of records without samples.
 */
#include "instrumenters/instrumentation_stat.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace jexobase {
namespace {

TEST(InstrumentationStatTest, OneSampleIsItsOwnMinMaxMeanAndTotal) {
  InstrumentationStat<uint64_t> stat;
  // Zero is a real sample, so num_calls is what tells this record from an empty one.
  stat.Add(0);
  EXPECT_EQ(stat.num_calls, 1u);
  EXPECT_EQ(stat.min, 0u);
  EXPECT_EQ(stat.max, 0u);
  EXPECT_EQ(stat.avg, 0u);
  EXPECT_EQ(stat.total, 0u);
}

TEST(InstrumentationStatTest, MergeKeepsExtremesAndTruncatesTheMean) {
  InstrumentationStat<uint64_t> stat;
  for (uint64_t v : {7u, 3u, 10u}) stat.Add(v);
  EXPECT_EQ(stat.num_calls, 3u);
  EXPECT_EQ(stat.min, 3u);
  EXPECT_EQ(stat.max, 10u);
  EXPECT_EQ(stat.total, 20u);
  EXPECT_EQ(stat.avg, 6u);  // 20 / 3 truncated

  InstrumentationStat<uint64_t> other;
  other.Add(1);
  other.Add(30);
  // The new mean is 51 / 5 = 10. Weighting the truncated means 6 and 15 by their calls would give
  // 48 / 5 = 9, so the totals have to be merged.
  stat.Merge(other);
  EXPECT_EQ(stat.num_calls, 5u);
  EXPECT_EQ(stat.min, 1u);
  EXPECT_EQ(stat.max, 30u);
  EXPECT_EQ(stat.avg, 10u);
}

TEST(InstrumentationStatTest, MergingAnEmptyRecordChangesNothing) {
  InstrumentationStat<uint64_t> stat;
  stat.Add(5);
  // An empty record has no extremes to offer; a zero taken from it would replace the min of 5.
  stat.Merge(InstrumentationStat<uint64_t>());
  EXPECT_EQ(stat.num_calls, 1u);
  EXPECT_EQ(stat.min, 5u);
  EXPECT_EQ(stat.avg, 5u);
}

TEST(InstrumentationStatTest, SignedSamplesAverageWithoutWrapping) {
  // Durations are signed: a negative total must not pass through unsigned
  // division, which would give a huge mean.
  InstrumentationStat<int64_t> stat;
  stat.Add(-9);
  stat.Add(-1);
  EXPECT_EQ(stat.min, -9);
  EXPECT_EQ(stat.max, -1);
  EXPECT_EQ(stat.total, -10);
  EXPECT_EQ(stat.avg, -5);
}

}  // namespace
}  // namespace jexobase
