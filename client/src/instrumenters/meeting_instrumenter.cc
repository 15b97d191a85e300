#include "instrumenters/meeting_instrumenter.h"

#include <utility>
#include <vector>

#include "core/protocol_constants.h"

namespace jexobase {

namespace {

// Meeting-value keys are counted by family: one line per kind of value, not
// one per participant's key.
std::string meetingValueGroup(const std::string& key) {
  if (key.compare(0, kMeetingValueLinkKeyPrefix.size(), kMeetingValueLinkKeyPrefix) == 0) {
    return kMeetingValueLinkKeyPrefix;
  }
  if (key == kMeetingValueLatestGenerationKey || key == kMeetingValueHeartbeatKey) return key;
  return kMeetingValuePKPKeyPrefix;
}

}  // namespace

std::string MeetingInstrumenter::BulletinBoardPost(const MeetingDesc& desc, const std::string& tag,
                                                   uint64_t size, bool is_meeting_value) {
  const std::string reduced = is_meeting_value ? meetingValueGroup(tag) : tag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    post_stats_[desc.meeting_uuid][reduced].Add(size);
  }
  return "BulletinBoardPost::tag: " + reduced + ", size: " + std::to_string(size);
}

std::string MeetingInstrumenter::MeetingValueAdded(const MeetingDesc& desc, const std::string& key,
                                                   uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& sizes = value_sizes_[desc.meeting_uuid];
  const auto [it, inserted] = sizes.try_emplace(key, 0);
  if (inserted) value_bytes_ += key.size();
  value_bytes_ = value_bytes_ + size - it->second;
  it->second = size;
  return valueBytesLine("MeetingValueAdded::");
}

std::string MeetingInstrumenter::MeetingValueRemoved(const MeetingDesc& desc,
                                                     const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto meeting = value_sizes_.find(desc.meeting_uuid);
  if (meeting != value_sizes_.end()) {
    const auto it = meeting->second.find(key);
    if (it != meeting->second.end()) {
      value_bytes_ -= key.size() + it->second;
      meeting->second.erase(it);
    }
  }
  return valueBytesLine("MeetingValueRemoved::");
}

std::string MeetingInstrumenter::valueBytesLine(const std::string& prefix) const {
  return prefix + std::to_string(value_bytes_) + " bytes in meeting value store (approx)";
}

std::string MeetingInstrumenter::LogAll(const MeetingDesc& desc) {
  std::vector<std::pair<std::string, InstrumentationStat<uint64_t>>> rows;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto append = [&](const std::string& meeting) {
      const auto it = post_stats_.find(meeting);
      if (it != post_stats_.end()) rows.insert(rows.end(), it->second.begin(), it->second.end());
    };
    append(desc.meeting_uuid);
    // Posts recorded without a meeting belong to every meeting's table.
    if (!desc.meeting_uuid.empty()) append(std::string());
  }
  SortRowsByTotal(rows, [](const InstrumentationStat<uint64_t>& stat) { return stat.total; });

  std::string out = "MeetingInstrumenter::tag,num_calls,min_size,max_size,avg_size,total_size\n";
  for (const auto& [tag, stat] : rows) {
    out += "MeetingInstrumenter::" + tag + "," + std::to_string(stat.num_calls) + "," +
           std::to_string(stat.min) + "," + std::to_string(stat.max) + "," +
           std::to_string(stat.avg) + "," + std::to_string(stat.total) + "\n";
  }
  return out;
}

}  // namespace jexobase
