#pragma once

#include <cstdint>
#include <string>

#include "api/meeting_desc.h"

namespace jexobase {

// Sizes of a meeting's bulletin-board posts and of its meeting-value store.
// Every operation returns a line for its caller to log.
class IMeetingInstrumenter {
 public:
  virtual ~IMeetingInstrumenter() = default;

  // A post of size bytes under tag; with is_meeting_value the tag is a
  // meeting-value key and is first reduced to its group.
  virtual std::string BulletinBoardPost(const MeetingDesc& desc, const std::string& tag,
                                        uint64_t size, bool is_meeting_value) = 0;
  virtual std::string MeetingValueAdded(const MeetingDesc& desc, const std::string& key,
                                        uint64_t size) = 0;
  virtual std::string MeetingValueRemoved(const MeetingDesc& desc, const std::string& key) = 0;
  // The meeting's post statistics (and those recorded without a meeting) as
  // a table, largest total first.
  virtual std::string LogAll(const MeetingDesc& desc) = 0;
};

}  // namespace jexobase
