/*
 * Drives the user side of the loader counters and checks the CSV text and the records they yield.
 * Loads and misses collect in an open interval. LogInterval prints that interval, folds it into
 * the totals and starts a fresh one; LogTotal folds it too but prints the totals, so the order of
 * calls decides which numbers appear where. The later tests use ChainLoaderStat directly for the
 * rates, merging and reset.
 */
#include "instrumenters/chain_loader_instrumenter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/user_id.h"

namespace jexobase {
namespace {

const std::string kUserHeader =
    "UserChainLoaderInstrumenter::total_loads,total_unique,total_force_latest,cache_hit_rate,"
    "disk_cache_hit_rate,min_dur_ms,max_dur_ms,avg_dur_ms,total_dur_ms\n";
const std::string kGroupHeader =
    "GroupChainLoaderInstrumenter::total_loads,total_unique,total_force_latest,cache_hit_rate,"
    "disk_cache_hit_rate,min_dur_ms,max_dur_ms,avg_dur_ms,total_dur_ms\n";
// Strings at namespace scope are initialised in the order they are defined, so this has to stay
// below kGroupHeader.
const std::string kGroupZeros = kGroupHeader + "GroupChainLoaderInstrumenter::0,0,0,0,0,0,0,0,0\n";

// The group row is fixed at zero because the tests load user chains, so a user call counted for
// groups fails the comparison.
std::string table(const std::string& user_values) {
  return kUserHeader + "UserChainLoaderInstrumenter::" + user_values + "\n" + kGroupZeros;
}

// The freshness of a load forced to the latest chain, of one that needs a
// recent chain, and the loader's default.
constexpr int64_t kLatest = 0;
constexpr int64_t kFiveMinutesMs = 300000;
constexpr int64_t kTwoDaysMs = 172800000;

TEST(ChainLoaderInstrumenterTest, EmptyTablesAreAllZero) {
  ChainLoaderInstrumenter instrumenter;
  EXPECT_EQ(instrumenter.LogInterval(), table("0,0,0,0,0,0,0,0,0"));
  EXPECT_EQ(instrumenter.LogTotal(), table("0,0,0,0,0,0,0,0,0"));
}

TEST(ChainLoaderInstrumenterTest, IntervalsCountLoadsUsersRatesAndDurations) {
  ChainLoaderInstrumenter instrumenter;
  instrumenter.UserCacheMiss();
  instrumenter.UserDiskCacheMiss();
  instrumenter.UserDiskCacheMiss();
  instrumenter.UserLoaderCalled(UserID("alice"), kLatest, 40);
  instrumenter.UserLoaderCalled(UserID("alice"), kFiveMinutesMs, 10);
  instrumenter.UserLoaderCalled(UserID("alice"), kTwoDaysMs, 25);
  instrumenter.UserLoaderCalled(UserID("bob"), kTwoDaysMs, 30);

  // One cache miss in four loads gives 1 - 1/4 = 0.75, two disk misses give 0.5, and the mean 105
  // / 4 is truncated to 26. Of the three freshness values used, zero alone counts as forced.
  EXPECT_EQ(instrumenter.LogInterval(), table("4,2,1,0.75,0.5,10,40,26,105"));
  EXPECT_EQ(instrumenter.LogInterval(), table("0,0,0,0,0,0,0,0,0"));

  instrumenter.UserLoaderCalled(UserID("carol"), kTwoDaysMs, 5);
  instrumenter.UserCacheMiss();
  instrumenter.UserCacheMiss();
  instrumenter.UserCacheMiss();
  // Reading the interval does not lose it: the totals below still gain carol's load and three
  // misses, so their hit rate is 1 - 4/5 = 0.2.
  const ChainLoaderStat interval = instrumenter.GetUserLoaderStatInterval();
  EXPECT_EQ(interval.TotalUnique(), 1u);
  EXPECT_EQ(interval.cache_misses, 3u);

  // Totals cover both intervals: three distinct users over five loads.
  EXPECT_EQ(instrumenter.LogTotal(), table("5,3,1,0.2,0.6,5,40,22,110"));
  EXPECT_EQ(instrumenter.GetUserLoaderStatTotal().loads, 5u);
  EXPECT_EQ(instrumenter.LogInterval(), table("0,0,0,0,0,0,0,0,0"));
}

TEST(ChainLoaderInstrumenterTest, IntervalWithoutLoadsKeepsTheTotalsDurations) {
  ChainLoaderInstrumenter instrumenter;
  instrumenter.UserLoaderCalled(UserID("a"), kTwoDaysMs, 7);
  instrumenter.LogInterval();
  // This interval has a miss but no duration sample. Folding in a zero for it would pull the
  // total's min from 7 to 0.
  instrumenter.UserCacheMiss();
  instrumenter.LogInterval();
  const ChainLoaderStat total = instrumenter.GetUserLoaderStatTotal();
  EXPECT_EQ(total.duration.min, 7);
  EXPECT_EQ(total.duration.max, 7);
  EXPECT_EQ(total.cache_misses, 1u);
}

TEST(ChainLoaderStatTest, RatesNeverWrapWhenMissesExceedLoads) {
  // Misses are counted when a load starts, loads when it ends, so an interval
  // can see more misses than loads.
  ChainLoaderStat stat;
  // With no loads there is nothing to divide by, and the rate is 0.0.
  stat.cache_misses = 1;
  EXPECT_EQ(stat.CacheHitRate(), 0.0);
  stat.LoadCalled("a", false, 1);
  // Three misses against one load would give 1 - 3 = -2, so the rate is held at 0.0.
  stat.cache_misses = 3;
  stat.disk_cache_misses = 1;
  EXPECT_EQ(stat.CacheHitRate(), 0.0);
  EXPECT_EQ(stat.DiskCacheHitRate(), 0.0);
  stat.LoadCalled("b", false, 1);
  EXPECT_EQ(stat.DiskCacheHitRate(), 0.5);

  ChainLoaderInstrumenter instrumenter;
  instrumenter.UserCacheMiss();
  instrumenter.UserCacheMiss();
  instrumenter.UserLoaderCalled(UserID("a"), kTwoDaysMs, 3);
  EXPECT_EQ(instrumenter.LogInterval(), table("1,1,0,0,1,3,3,3,3"));
}

TEST(ChainLoaderStatTest, CombineMergesCountsUsersAndDurations) {
  ChainLoaderStat a;
  a.LoadCalled("x", true, 10);
  ChainLoaderStat b;
  b.LoadCalled("x", false, 2);
  b.LoadCalled("y", false, 30);
  b.cache_misses = 1;
  a.Combine(b);
  EXPECT_EQ(a.loads, 3u);
  EXPECT_EQ(a.force_latest_loads, 1u);
  EXPECT_EQ(a.TotalUnique(), 2u);
  EXPECT_EQ(a.cache_misses, 1u);
  EXPECT_EQ(a.duration.min, 2);
  EXPECT_EQ(a.duration.max, 30);
  // The mean comes from the merged total, 42 / 3 = 14; averaging the two means, 10 and 16, would
  // give 13.
  EXPECT_EQ(a.duration.avg, 14);
  a.Reset();
  EXPECT_EQ(a.loads, 0u);
  EXPECT_EQ(a.TotalUnique(), 0u);
  EXPECT_EQ(a.duration.num_calls, 0u);
}

}  // namespace
}  // namespace jexobase
