#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "instrumenters/i_meeting_instrumenter.h"
#include "instrumenters/instrumentation_stat.h"

namespace jexobase {

// In-memory post and meeting-value statistics, keyed by the meeting's
// instance id (MeetingDesc::meeting_uuid). Safe from any thread.
class MeetingInstrumenter : public IMeetingInstrumenter {
 public:
  std::string BulletinBoardPost(const MeetingDesc& desc, const std::string& tag, uint64_t size,
                                bool is_meeting_value) override;
  std::string MeetingValueAdded(const MeetingDesc& desc, const std::string& key,
                                uint64_t size) override;
  std::string MeetingValueRemoved(const MeetingDesc& desc, const std::string& key) override;
  std::string LogAll(const MeetingDesc& desc) override;

 private:
  using TagStats = std::unordered_map<std::string, InstrumentationStat<uint64_t>>;

  std::string valueBytesLine(const std::string& prefix) const;

  std::mutex mutex_;
  std::unordered_map<std::string, TagStats> post_stats_;
  std::unordered_map<std::string, std::unordered_map<std::string, uint64_t>> value_sizes_;
  // Key lengths plus value sizes of every meeting value still present.
  uint64_t value_bytes_ = 0;
};

}  // namespace jexobase
