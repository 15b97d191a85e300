#include "instrumenters/chain_loader_stat.h"

namespace jexobase {

namespace {

double hitRate(uint64_t loads, uint64_t misses) {
  if (loads == 0 || misses >= loads) return 0.0;
  return static_cast<double>(loads - misses) / static_cast<double>(loads);
}

}  // namespace

void ChainLoaderStat::LoadCalled(const std::string& uid, bool force_latest, int64_t duration_ms) {
  unique_users.insert(uid);
  ++loads;
  if (force_latest) ++force_latest_loads;
  duration.Add(duration_ms);
}

void ChainLoaderStat::Combine(const ChainLoaderStat& other) {
  unique_users.insert(other.unique_users.begin(), other.unique_users.end());
  loads += other.loads;
  force_latest_loads += other.force_latest_loads;
  cache_misses += other.cache_misses;
  disk_cache_misses += other.disk_cache_misses;
  duration.Merge(other.duration);
}

void ChainLoaderStat::Reset() { *this = ChainLoaderStat(); }

double ChainLoaderStat::CacheHitRate() const { return hitRate(loads, cache_misses); }

double ChainLoaderStat::DiskCacheHitRate() const { return hitRate(loads, disk_cache_misses); }

}  // namespace jexobase
