#include "instrumenters/net_instrumenter.h"

#include <utility>
#include <vector>

namespace jexobase {

namespace {

std::string table(const std::string& label,
                  const std::unordered_map<std::string, NetInstrumentationStat>& stats) {
  std::vector<std::pair<std::string, NetInstrumentationStat>> rows(stats.begin(), stats.end());
  SortRowsByTotal(rows, [](const NetInstrumentationStat& stat) { return stat.size.total; });

  std::string out = label +
                    "NetInstrumenter::tag,num_calls,min_size,max_size,avg_size,total_size,"
                    "min_dur_ms,max_dur_ms,avg_dur_ms,total_dur_ms\n";
  for (const auto& [tag, stat] : rows) {
    out += label + "NetInstrumenter::" + tag + "," + std::to_string(stat.size.num_calls) + "," +
           std::to_string(stat.size.min) + "," + std::to_string(stat.size.max) + "," +
           std::to_string(stat.size.avg) + "," + std::to_string(stat.size.total) + "," +
           std::to_string(stat.duration.min) + "," + std::to_string(stat.duration.max) + "," +
           std::to_string(stat.duration.avg) + "," + std::to_string(stat.duration.total) + "\n";
  }
  return out;
}

void foldInto(std::unordered_map<std::string, NetInstrumentationStat>& interval,
              std::unordered_map<std::string, NetInstrumentationStat>& total) {
  for (const auto& [tag, stat] : interval) total[tag].Merge(stat);
  interval.clear();
}

}  // namespace

std::string NetInstrumenter::AddEvent(const std::string& tag, uint64_t bytes, bool upload,
                                      int64_t duration_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    NetInstrumentationStat& stat = (upload ? interval_uploads_ : interval_downloads_)[tag];
    stat.size.Add(bytes);
    stat.duration.Add(duration_ms);
  }
  return std::string("AddEvent:: ") + (upload ? "(upload)" : "(download)") + " key: " + tag +
         ", size: " + std::to_string(bytes) + "B, dur(ms): " + std::to_string(duration_ms);
}

void NetInstrumenter::endInterval() {
  foldInto(interval_uploads_, total_uploads_);
  foldInto(interval_downloads_, total_downloads_);
}

std::string NetInstrumenter::LogInterval() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out = table("Upload", interval_uploads_) + table("Download", interval_downloads_);
  endInterval();
  return out;
}

std::string NetInstrumenter::LogTotal() {
  std::lock_guard<std::mutex> lock(mutex_);
  endInterval();
  return table("Upload", total_uploads_) + table("Download", total_downloads_);
}

}  // namespace jexobase
