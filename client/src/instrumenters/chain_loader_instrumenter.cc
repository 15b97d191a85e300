#include "instrumenters/chain_loader_instrumenter.h"

#include <sstream>

namespace jexobase {

namespace {

void writeRows(std::ostringstream& out, const std::string& kind, const ChainLoaderStat& stat) {
  out << kind
      << "ChainLoaderInstrumenter::total_loads,total_unique,total_force_latest,cache_hit_rate,"
         "disk_cache_hit_rate,min_dur_ms,max_dur_ms,avg_dur_ms,total_dur_ms\n";
  out << kind << "ChainLoaderInstrumenter::" << stat.loads << "," << stat.TotalUnique() << ","
      << stat.force_latest_loads << "," << stat.CacheHitRate() << "," << stat.DiskCacheHitRate()
      << "," << stat.duration.min << "," << stat.duration.max << "," << stat.duration.avg << ","
      << stat.duration.total << "\n";
}

std::string table(const ChainLoaderStat& users, const ChainLoaderStat& groups) {
  std::ostringstream out;
  writeRows(out, "User", users);
  writeRows(out, "Group", groups);
  return out.str();
}

}  // namespace

void ChainLoaderInstrumenter::UserCacheMiss() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++user_interval_.cache_misses;
}

void ChainLoaderInstrumenter::UserDiskCacheMiss() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++user_interval_.disk_cache_misses;
}

void ChainLoaderInstrumenter::UserLoaderCalled(const UserID& uid, int64_t freshness_ms,
                                               int64_t duration_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_interval_.LoadCalled(uid, freshness_ms == 0, duration_ms);
}

void ChainLoaderInstrumenter::endInterval() {
  user_total_.Combine(user_interval_);
  user_interval_.Reset();
  group_total_.Combine(group_interval_);
  group_interval_.Reset();
}

std::string ChainLoaderInstrumenter::LogInterval() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out = table(user_interval_, group_interval_);
  endInterval();
  return out;
}

std::string ChainLoaderInstrumenter::LogTotal() {
  std::lock_guard<std::mutex> lock(mutex_);
  endInterval();
  return table(user_total_, group_total_);
}

ChainLoaderStat ChainLoaderInstrumenter::GetUserLoaderStatInterval() {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_interval_;
}

ChainLoaderStat ChainLoaderInstrumenter::GetUserLoaderStatTotal() {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_total_;
}

}  // namespace jexobase
