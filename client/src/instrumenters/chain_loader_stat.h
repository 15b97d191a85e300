#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "instrumenters/instrumentation_stat.h"

namespace jexobase {

// The chain loads of one period for one chain kind (users or groups).
struct ChainLoaderStat {
  uint64_t loads = 0;
  uint64_t force_latest_loads = 0;
  uint64_t cache_misses = 0;
  uint64_t disk_cache_misses = 0;
  std::set<std::string> unique_users;
  InstrumentationStat<int64_t> duration;

  void LoadCalled(const std::string& uid, bool force_latest, int64_t duration_ms);
  void Combine(const ChainLoaderStat& other);
  void Reset();

  uint64_t TotalUnique() const { return unique_users.size(); }
  // Share of the loads that found the chain in the cache. Misses are counted
  // when a load starts and loads when it ends, so an interval can hold more
  // misses than loads: the rate then reads 0, never a wrapped difference.
  double CacheHitRate() const;
  double DiskCacheHitRate() const;
};

}  // namespace jexobase
